#!/usr/bin/env python3
"""Turns the benchmarks' JSON results into plots and tables.

    report.py RESULTS_DIR DOC

reads RESULTS_DIR/relay.json, RESULTS_DIR/proxy.json and
RESULTS_DIR/scale.json (any may be missing), writes the plots beside them
(relay.png, proxy.png, scale.png), and puts
the tables, with the ratios against the targets, between the markers
"<!-- results:begin -->" and "<!-- results:end -->" of DOC.
"""
import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

BEGIN, END = "<!-- results:begin -->", "<!-- results:end -->"
RELAY_PATHS = ["direct", "socat", "min_relay", "ferrylink"]
PROXY_SERVERS = ["ferrylink-proxy", "ferrylink-proxy-2-threads", "coturn-1-thread", "coturn-default"]


def proxy_servers(d):
    """The servers of PROXY_SERVERS that the run measured."""
    return [n for n in PROXY_SERVERS if n in d["servers"]]


def load(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def fmt(v, digits=3):
    if v is None:
        return "–"
    if abs(v) >= 1000:
        return f"{v:,.0f}"
    return f"{v:.{digits}g}"


def target_row(name, value, ratio, want, ok):
    shown = "–" if ratio is None else fmt(ratio) + "×"
    return f"| {name} | {value} | {shown} | {want} | {'met' if ok else '**missed**'} |"


def round_ratio(a, b):
    """The median of the per-round ratios a[i] / b[i]: the paths of one round
    ran close together in time, so their ratio is steadier on a busy machine
    than the ratio of the medians."""
    r = sorted(x / y for x, y in zip(a, b) if y)
    return r[len(r) // 2] if r else None


def plot_quantiles(ax, quantiles, label):
    qs = quantiles[:201]
    ax.plot(qs, [i / 200 for i in range(201)], label=label)


def relay_plot(d, out):
    fig, (a, b) = plt.subplots(1, 2, figsize=(12, 4.5))
    for name in RELAY_PATHS:
        plot_quantiles(a, d["paths"][name]["latency"]["quantiles_us"], name)
    a.set_xscale("log")
    a.set_xlabel("round trip (µs), one in flight")
    a.set_ylabel("fraction of round trips")
    a.set_title("Round-trip latency distribution")
    a.grid(True, which="both", alpha=0.3)
    a.legend()
    windows = ["1", "8", "64"]
    width = 0.2
    for k, name in enumerate(RELAY_PATHS):
        t = d["paths"][name]["throughput"]
        b.bar([i + (k - 1.5) * width for i in range(3)],
              [t[w]["round_trips_per_s"] / 1000 for w in windows], width, label=name)
    b.set_xticks(range(3), [f"{w} in flight" for w in windows])
    b.set_ylabel("thousand round trips per second")
    b.set_title(f"Throughput ({d['payload_bytes']}-byte datagrams)")
    b.legend()
    fig.tight_layout()
    fig.savefig(out, dpi=90)


def proxy_plot(d, out):
    fig, (a, b) = plt.subplots(1, 2, figsize=(12, 4.5))
    sessions = list(d["servers"]["ferrylink-proxy"].keys())
    mid = "100" if "100" in sessions else sessions[-1]
    names = proxy_servers(d)
    for name in names:
        plot_quantiles(a, d["servers"][name][mid]["quantiles_us"], name)
    a.set_xscale("log")
    a.set_xlabel(f"round trip (µs), {mid} sessions, one in flight each")
    a.set_ylabel("fraction of round trips")
    a.set_title("Round-trip latency distribution")
    a.grid(True, which="both", alpha=0.3)
    a.legend()
    width = 0.8 / len(names)
    for k, name in enumerate(names):
        b.bar([i + (k - (len(names) - 1) / 2) * width for i in range(len(sessions))],
              [d["servers"][name][n]["rate_8_in_flight"] / 1000 for n in sessions], width, label=name)
    b.set_xticks(range(len(sessions)), [f"{n} sessions" for n in sessions])
    b.set_ylabel("thousand round trips per second")
    b.set_title("Throughput, 8 in flight per session")
    b.legend()
    fig.tight_layout()
    fig.savefig(out, dpi=90)


def relay_tables(d):
    p = d["paths"]
    h = d["handoff_ms"]
    lines = [f"### Helper (relay benchmark)", "",
             f"{d['date']}, {d['machine']}; load average {d['load_before']:.2f} before, {d['load_after']:.2f} after; "
             f"{d['rounds']} alternating rounds, medians; {d['payload_bytes']}-byte datagrams; "
             f"{d['round_trips_per_round']:,} round trips per path per round; "
             f"{d['seconds_per_throughput_round']:g} s per throughput round.", "",
             "![relay](../bench/results/relay.png)", "",
             "| path | p50 µs | p99 µs | 1 in flight /s | 8 in flight /s | 64 in flight /s | lost | corrupt | reordered |",
             "|---|---|---|---|---|---|---|---|---|"]
    for name in RELAY_PATHS:
        l, t = p[name]["latency"], p[name]["throughput"]
        lost = l["lost"] + sum(t[w]["lost"] for w in t)
        corrupt = sum(t[w]["corrupt"] for w in t)
        reordered = sum(t[w]["reordered"] for w in t)
        lines.append(f"| {name} | {fmt(l['p50_us'])} | {fmt(l['p99_us'])} | "
                     + " | ".join(fmt(t[w]["round_trips_per_s"]) for w in ["1", "8", "64"])
                     + f" | {lost} | {corrupt} | {reordered} |")
    lines += ["", "Throughput is round trips per second (each is one datagram each way through the relay).", "",
              "| process | RSS kB | USS kB | private dirty kB | threads | idle wake-ups/s |",
              "|---|---|---|---|---|---|"]
    for name in ["socat", "min_relay", "ferrylink"]:
        m = p[name]["memory_after_handoff"]
        lines.append(f"| {name} | {m['rss_kb']} | {m['uss_kb']} | {m['private_dirty_kb']} | "
                     f"{m['threads']} | {fmt(p[name]['idle_wakeups_per_s'])} |")
    lines += ["", "Memory right after the handoff, before any traffic (socat: after its first datagram). "
              "USS counts a page only while no other process maps it, so it is lower while other "
              "programs map the same libraries."]
    by = p["ferrylink"].get("private_kb_by_mapping")
    if by:
        lines += ["", "ferrylink's private (USS) kB by mapping: " + ", ".join(
            f"{os.path.basename(k) if '/' in k else k} {v:.0f}" for k, v in by.items() if v > 0) + "."]
    lines += ["",
              "| handoff (ms, median) | foreground | detaching | NEW_SESSION reached the proxy after |",
              "|---|---|---|---|"]
    for name in ["min_relay", "ferrylink"]:
        lines.append(f"| {name} | {fmt(h[name + '_foreground']['median'])} | {fmt(h[name + '_detach']['median'])} | "
                     f"{fmt(h[name + '_detach']['request_median'])} (detaching) |")
    lines.append(f"| stand-in mosh-server alone | {fmt(h['stand_in_alone']['median'])} | | |")
    f, mr, so = p["ferrylink"], p["min_relay"], p["socat"]
    r64 = f["throughput"]["64"]["round_trips_per_s"]
    m = f["memory_after_handoff"]
    det = round_ratio(h["ferrylink_detach"]["rounds"], h["min_relay_detach"]["rounds"])
    vs_min = round_ratio(f["throughput"]["64"]["rounds"], mr["throughput"]["64"]["rounds"])
    vs_socat = round_ratio(f["throughput"]["64"]["rounds"], so["throughput"]["64"]["rounds"])
    p50 = round_ratio(f["latency"]["rounds_p50_us"], mr["latency"]["rounds_p50_us"])
    lines += ["", "Ratios against other paths are medians of the per-round ratios.", "",
              "| helper target | measured | ratio | target | |", "|---|---|---|---|---|",
              target_row("64 in flight vs minimal relay", fmt(r64) + "/s", vs_min, "≥ 1.0×", vs_min >= 1.0),
              target_row("64 in flight vs socat", fmt(r64) + "/s", vs_socat, "≥ 2.5×", vs_socat >= 2.5),
              target_row("round-trip p50 vs minimal relay", fmt(f["latency"]["p50_us"]) + " µs", p50, "≤ 1.0×",
                         p50 <= 1.0),
              target_row("detaching handoff vs minimal relay", fmt(h["ferrylink_detach"]["median"]) + " ms", det,
                         "≤ 1.2×", det <= 1.2),
              target_row("USS after handoff", f"{m['uss_kb']} kB", m["uss_kb"] / 512, "≤ 512 KiB", m["uss_kb"] <= 512),
              target_row("private dirty after handoff", f"{m['private_dirty_kb']} kB", m["private_dirty_kb"] / 256,
                         "≤ 256 kB", m["private_dirty_kb"] <= 256),
              target_row("idle wake-ups", fmt(f["idle_wakeups_per_s"]) + "/s", f["idle_wakeups_per_s"] / 0.4,
                         "≤ 0.4/s", f["idle_wakeups_per_s"] <= 0.4)]
    return lines


def proxy_tables(d):
    s = d["servers"]
    sessions = list(s["ferrylink-proxy"].keys())
    lines = ["### Proxy (proxy benchmark)", "",
             f"{d['date']}, {d['machine']}; load average {d['load_before']:.2f} before, {d['load_after']:.2f} after; "
             f"{d['rounds']} alternating rounds, medians; {d['payload_bytes']}-byte datagrams; "
             f"{d['seconds_per_phase']:g} s per phase.", "",
             "![proxy](../bench/results/proxy.png)", "",
             "| sessions | server | p50 µs | p99 µs | 1 in flight /s | lost (1) | 8 in flight /s | lost (8) | CPU s per M datagrams | server / generator CPU (8) | RSS kB per session | threads |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for n in sessions:
        for name in proxy_servers(d):
            m = s[name][n]
            lines.append(f"| {n} | {name} | {fmt(m['p50_us'])} | {fmt(m['p99_us'])} | {fmt(m['rate_1_in_flight'])} | "
                         f"{m['lost_1_in_flight']:.0f} of {m['sent_1_in_flight']:,.0f} | {fmt(m['rate_8_in_flight'])} | "
                         f"{m['lost_8_in_flight']:.0f} of {m['sent_8_in_flight']:,.0f} | "
                         f"{fmt(m['cpu_s_per_million_datagrams'])} | "
                         f"{m.get('server_busy_8_in_flight', 0):.0%} / {m.get('generator_busy_8_in_flight', 0):.0%} | "
                         f"{fmt(m['rss_per_session_kb'])} | {m['threads']:.0f} |")
    lines += ["", "Rates are round trips per second over all sessions; a round trip is two datagrams through the "
              "server, and CPU time (utime + stime of the whole server process) is per million of those. "
              "Server / generator CPU is the share of one core each used with 8 in flight; a generator "
              "near 100 % bounds what the servers can show. A loss stalls its session's window until 200 ms "
              "pass without an answer, so loss also costs throughput. "
              "Loss is summed over the rounds. Ratios are medians of the per-round ratios. RSS per session is (RSS after the traffic − RSS before the "
              "first session) / sessions.", "",
              "| proxy target | sessions | measured | ratio | target | |", "|---|---|---|---|---|---|"]

    def row(name, n, value, ratio, want, ok):
        shown = "–" if ratio is None else fmt(ratio) + "×"
        return f"| {name} | {n} | {value} | {shown} | {want} | {'met' if ok else '**missed**'} |"

    f, c1, cd = s["ferrylink-proxy"], s["coturn-1-thread"], s["coturn-default"]
    for n, key in [("100", "lost_8_in_flight"), ("1000", "lost_1_in_flight")]:
        if n in f:
            lines.append(row("no loss (" + ("8" if "8" in key else "1") + " in flight)", n,
                             f"{f[n][key]:.0f} lost (coturn 1 thread: {c1[n][key]:.0f})", None, "0", f[n][key] == 0))
    for n in [x for x in sessions if x in ("100", "1000")]:
        r = round_ratio(f[n]["rounds_rate_8_in_flight"], c1[n]["rounds_rate_8_in_flight"])
        lines.append(row("throughput vs coturn (1 thread)", n, fmt(f[n]["rate_8_in_flight"]) + "/s", r, "≥ 1.3×", r >= 1.3))
    for n in [x for x in sessions if x in ("100", "1000")]:
        r = round_ratio(f[n]["rounds_cpu"], c1[n]["rounds_cpu"])
        lines.append(row("CPU per M datagrams vs coturn (1 thread)", n, fmt(f[n]["cpu_s_per_million_datagrams"]) + " s",
                         r, "≤ 0.7×", r <= 0.7))
    n = sessions[-1]
    r = f[n]["rss_per_session_kb"] / c1[n]["rss_per_session_kb"]
    lines.append(row("RSS per session vs coturn (1 thread)", n, fmt(f[n]["rss_per_session_kb"]) + " kB", r, "≤ 0.1×", r <= 0.1))
    f2 = s.get("ferrylink-proxy-2-threads")
    for n in [x for x in sessions if x in ("100", "1000")]:
        t = f2 if f2 and n in f2 else f
        r = round_ratio(t[n]["rounds_rate_8_in_flight"], cd[n]["rounds_rate_8_in_flight"])
        lines.append(row("throughput vs coturn (default threads), " + ("-threads 2" if t is f2 else "1 thread"), n,
                         fmt(t[n]["rate_8_in_flight"]) + "/s", r, "≥ 1.0×", r >= 1.0))
    if f2:
        lines += ["", "| -threads 2 against 1 | sessions | throughput | CPU per M datagrams | lost (8) |",
                  "|---|---|---|---|---|"]
        for n in [x for x in sessions if x in f2]:
            lines.append(f"| | {n} | {fmt(round_ratio(f2[n]['rounds_rate_8_in_flight'], f[n]['rounds_rate_8_in_flight']))}× | "
                         f"{fmt(round_ratio(f2[n]['rounds_cpu'], f[n]['rounds_cpu']))}× | "
                         f"{f2[n]['lost_8_in_flight']:.0f} against {f[n]['lost_8_in_flight']:.0f} |")
    return lines


SCALE_SERVERS = ["ferrylink-proxy", "coturn-1-thread"]


def scale_plot(d, out):
    fig, axes = plt.subplots(1, 3, figsize=(15, 4.5))
    for name in SCALE_SERVERS:
        pts = d["servers"][name]
        ns = sorted(pts, key=int)
        x = [int(n) for n in ns]
        axes[0].plot(x, [pts[n]["cpu_us_per_datagram"] for n in ns], "o-", label=name)
        axes[1].plot(x, [pts[n]["p50_us"] for n in ns], "o-", label=name + " p50")
        axes[1].plot(x, [pts[n]["p99_us"] for n in ns], "o--", label=name + " p99")
        axes[2].plot(x, [pts[n]["rss_per_session_kb"] for n in ns], "o-", label=name)
    titles = ["CPU per relayed datagram (µs)", "one-in-flight round trip (µs), the rest idle",
              "RSS per session (kB)"]
    for ax, t in zip(axes, titles):
        ax.set_xscale("log")
        ax.set_xlabel("sessions")
        ax.set_title(t)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
    axes[1].set_yscale("log")
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    plt.close(fig)


def scale_tables(d):
    s = d["servers"]
    lines = ["### Scale (scale benchmark)", "",
             f"{d['date']}, {d['machine']}; load average {d['load_before']} before, {d['load_after']} after; "
             f"descriptor limit {d['descriptor_limit']:.0f}; {d['seconds_per_phase']:g} s per phase; "
             f"{d['load_window']:.0f} datagrams of {d['payload_bytes']:.0f} bytes in flight over all sessions "
             "for the CPU figure; every session alive throughout (client heartbeat every 3 s, helper "
             "keepalive every 10 s).", "",
             "![scale](../bench/results/scale.png)", "",
             "| sessions | server | p50 µs | p99 µs | probes (lost) | CPU µs per datagram | datagrams | "
             "server CPU | RSS kB per session |", "|---|---|---|---|---|---|---|---|---|"]
    ns = sorted(s["ferrylink-proxy"], key=int)
    for n in ns:
        for name in SCALE_SERVERS:
            p = s[name][n]
            lines.append(f"| {int(n):,} | {name} | {fmt(p['p50_us'])} | {fmt(p['p99_us'])} | "
                         f"{p['probes']:.0f} ({p['probes_lost']:.0f}) | {fmt(p['cpu_us_per_datagram'])} | "
                         f"{p['datagrams']:.0f} | {p['server_busy'] * 100:.0f}% | {fmt(p['rss_per_session_kb'])} |")
    lines += ["", "CPU per datagram is the server's utime + stime over every datagram it sent to the "
              "generator in the load phase (heartbeats included). The round trip is one probe at a "
              "time, over the same 100 sessions in turn at every count, in a generator process of their "
              "own; the other processes keep the rest alive, each heartbeat and keepalive sent when it "
              "falls due. The restart's check sends one heartbeat-sized datagram (64 bytes) from every "
              "client, again each second until it comes back.", "",
              "| scale target | measured | ratio | target | |", "|---|---|---|---|---|"]
    f, c = s["ferrylink-proxy"], s["coturn-1-thread"]
    for n in [x for x in ns if x in ("100", "1000")]:
        r = f[n]["cpu_us_per_datagram"] / c[n]["cpu_us_per_datagram"]
        lines.append(target_row(f"CPU per datagram vs coturn (1 thread), {n} sessions",
                                fmt(f[n]["cpu_us_per_datagram"]) + " µs", r, "≤ 0.7×", r <= 0.7))
    big = ns[-1]
    if "1000" in f:
        r = f[big]["cpu_us_per_datagram"] / f["1000"]["cpu_us_per_datagram"]
        lines.append(target_row(f"CPU per datagram at {int(big):,} vs 1,000", fmt(f[big]["cpu_us_per_datagram"]) + " µs",
                                r, "≤ 1.2×", r <= 1.2))
    if "100" in f:
        for q in ("p50", "p99"):
            r = f[big][q + "_us"] / f["100"][q + "_us"]
            lines.append(target_row(f"round-trip {q} at {int(big):,} vs 100", fmt(f[big][q + "_us"]) + " µs",
                                    r, "≤ 1.2×", r <= 1.2))
    v = f[big]["rss_per_session_kb"]
    lines.append(target_row(f"RSS per session at {int(big):,}", fmt(v) + " kB", v / 1.5, "≤ 1.5 kB", v <= 1.5))
    r = d.get("restart")
    if r:
        lines.append(target_row(f"restart, first answer ({r['sessions']:,} sessions)",
                                fmt(r["first_answer_ms"]) + " ms", r["first_answer_ms"] / 1000, "≤ 1 s",
                                0 <= r["first_answer_ms"] <= 1000))
        ok = r["relaying_again"] == r["sessions"] and r["all_relaying_ms"] <= 2000
        lines.append(target_row(f"restart, every session relaying ({r['relaying_again']:.0f} of {r['sessions']:,})",
                                fmt(r["all_relaying_ms"]) + " ms", r["all_relaying_ms"] / 2000, "≤ 2 s", ok))
    w = d.get("state_writes")
    if w:
        lines += ["", f"State file at {w['sessions']:,} sessions: {fmt(w['state_file_bytes'])} bytes; the proxy "
                  f"wrote {fmt(w['idle_bytes_per_minute'])} bytes per minute with every session idle and "
                  f"{fmt(w['roaming_bytes_per_minute'])} with 1 % of the clients roaming per minute "
                  f"({w['roams']:.0f} roams in {w['seconds']:g} s; the proxy's wchar, scaled to a minute)."]
    return lines


def main():
    results, doc = sys.argv[1], sys.argv[2]
    relay = load(os.path.join(results, "relay.json"))
    proxy = load(os.path.join(results, "proxy.json"))
    scale = load(os.path.join(results, "scale.json"))
    lines = []
    if relay:
        relay_plot(relay, os.path.join(results, "relay.png"))
        lines += relay_tables(relay) + [""]
    if proxy:
        proxy_plot(proxy, os.path.join(results, "proxy.png"))
        lines += proxy_tables(proxy) + [""]
    if scale:
        scale_plot(scale, os.path.join(results, "scale.png"))
        lines += scale_tables(scale) + [""]
    with open(doc) as f:
        text = f.read()
    if BEGIN not in text or END not in text:
        sys.exit(f"{doc} lacks the {BEGIN} and {END} markers")
    head, rest = text.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    with open(doc, "w") as f:
        f.write(head + BEGIN + "\n" + "\n".join(lines) + END + tail)


if __name__ == "__main__":
    main()
