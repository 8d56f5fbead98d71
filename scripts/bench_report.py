"""Pairs "<name>/ours" with "<name>/baseline" benchmark results and prints their ratio."""
import json
import sys


def main(paths):
    results = {}
    for path in paths:
        with open(path) as f:
            for b in json.load(f).get("benchmarks", []):
                if b.get("run_type") == "aggregate":
                    continue
                name = b["name"]
                for side in ("ours", "baseline"):
                    marker = "/" + side
                    if marker in name:
                        key = name.replace(marker, "", 1)
                        results.setdefault(key, {})[side] = b["real_time"]
    for key in sorted(results):
        r = results[key]
        if "ours" in r and "baseline" in r and r["baseline"] > 0:
            print(f"{key}  ours {r['ours']:.4g}  baseline {r['baseline']:.4g}  ratio {r['ours'] / r['baseline']:.3f}")


if __name__ == "__main__":
    main(sys.argv[1:])
