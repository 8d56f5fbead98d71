"""Pairs "<name>/ours" with "<name>/baseline" runs and prints, per comparison, the median of the
per-repetition time ratios (ours / baseline) with their spread and the load average at its start.
A benchmark with a "p50" counter (a latency: milliseconds) is compared by that median instead of
its mean time. A benchmark with a "paired_ratio" counter timed both sides itself, in turns within
its process; a repetition's ratio is then the mean of that counter over its two processes, and the
times shown are the per-message means "ours_us" and "baseline_us".

A benchmark named "<name>/absolute" has no baseline: its line gives the median of its own figure
over the repetitions and its spread.

Input: a directory of <slug>.<rep>.<ours|baseline>.json benchmark outputs and <slug>.load files.
"""
import glob
import json
import os
import statistics
import sys


def real_time(path):
    try:
        with open(path) as f:
            for b in json.load(f).get("benchmarks", []):
                if b.get("run_type") == "aggregate" or b.get("error_occurred"):
                    continue
                if "paired_ratio" in b:
                    return b["name"], b["ours_us"], "us", (b["paired_ratio"], b["ours_us"], b["baseline_us"])
                if "p50" in b:
                    return b["name"], b["p50"], "ms(p50)", None
                return b["name"], b["real_time"], b.get("time_unit", "ns"), None
    except (OSError, ValueError):
        pass
    return None


def main(directory):
    runs = {}
    for path in glob.glob(os.path.join(directory, "*.json")):
        slug, rep, side, _ = os.path.basename(path).rsplit(".", 3)
        result = real_time(path)
        if result:
            runs.setdefault(slug, {}).setdefault(int(rep), {})[side] = result
    for slug in sorted(runs):
        ratios, ours, base, alone = [], [], [], []
        name, unit = None, ""
        for rep in sorted(runs[slug]):
            r = runs[slug][rep]
            if "ours" in r and "/absolute" in r["ours"][0]:
                alone.append(r["ours"][1])
                name, unit = r["ours"][0].replace("/absolute", "", 1), r["ours"][2]
                continue
            if "ours" in r and "baseline" in r and r["ours"][3] and r["baseline"][3]:
                paired = (r["ours"][3], r["baseline"][3])
                ratios.append(statistics.mean(p[0] for p in paired))
                ours.append(statistics.mean(p[1] for p in paired))
                base.append(statistics.mean(p[2] for p in paired))
                name, unit = r["ours"][0].replace("/ours", "", 1) + " (paired)", "us"
            elif "ours" in r and "baseline" in r and r["baseline"][1] > 0:
                ratios.append(r["ours"][1] / r["baseline"][1])
                ours.append(r["ours"][1])
                base.append(r["baseline"][1])
                name, unit = r["ours"][0].replace("/ours", "", 1), r["ours"][2]
        try:
            with open(os.path.join(directory, slug + ".load")) as f:
                load = f.read().strip()
        except OSError:
            load = "?"
        if alone:
            print(f"{name}  absolute {statistics.median(alone):.4g}{unit} [{min(alone):.4g}..{max(alone):.4g}] n={len(alone)}  load {load}")
            continue
        if not ratios:
            print(f"{slug}  no complete repetition")
            continue
        print(f"{name}  ratio {statistics.median(ratios):.3f} [{min(ratios):.3f}..{max(ratios):.3f}] n={len(ratios)}"
              f"  ours {statistics.median(ours):.4g}{unit}  baseline {statistics.median(base):.4g}{unit}  load {load}")


if __name__ == "__main__":
    main(sys.argv[1])
