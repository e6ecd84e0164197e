// Name lookups in a program linked fully statically: only the services
// that the C library has built in.
#include "base/static_nss.h"

#include <elf.h>
#include <link.h>
#include <nss.h>

namespace ferrylink {
namespace {

// Whether this program was linked with no dynamic loader: the program's own
// headers, the first object dl_iterate_phdr visits, name no interpreter.
// Read at run time so that one set of objects serves both links.
bool linkedFullyStatically() {
  bool has_interpreter = false;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* found) {
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
          if (info->dlpi_phdr[i].p_type == PT_INTERP)
            *static_cast<bool*>(found) = true;
        }
        return 1;  // the program only
      },
      &has_interpreter);
  return !has_interpreter;
}

}  // namespace

void useBuiltInNameServices() {
  if (!linkedFullyStatically()) return;
  __nss_configure_lookup("hosts", "files dns");
  __nss_configure_lookup("services", "files");
}

}  // namespace ferrylink
