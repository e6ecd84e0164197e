// The detaching parent.
#include "command/detach.h"

#include "log.h"

namespace ferrylink {

void runDetachingParent(const std::vector<std::string>&) {
  fatal("Detaching is not built yet; run with -detach=false.");
}

}  // namespace ferrylink
