#!/usr/bin/env bash
# thread-safety.sh — Clang's thread-safety analysis over the server's sources: what needs
# state_lock says so (REQUIRES), what writes to the line says it must not be called with it
# (EXCLUDES), and a call that breaks either is an error. Each file is compiled as the build
# compiles it (its command from the compile database of the thread-safety preset, configured
# into build-thread-safety/ with clang), syntax only: no objects, a few seconds in all.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-thread-safety
# The first stage on a fresh machine: the configure step needs the build's packages too.
bash "$root/scripts/setup.sh" clang
cmake -S "$root" --preset thread-safety -B "$build" >/dev/null
# CLANGXX=path checks with another clang++ than the one the preset configures.
[ -z "${CLANGXX:-}" ] || command -v "$CLANGXX" >/dev/null || { echo "thread-safety: no compiler $CLANGXX" >&2; exit 2; }
python3 - "$root" "$build/compile_commands.json" "$(nproc)" "${CLANGXX:-}" <<'EOF'
import concurrent.futures, json, pathlib, shlex, subprocess, sys

root, database, jobs, compiler = pathlib.Path(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
sources = sorted(str(p.resolve()) for p in (root / "src").rglob("*.cpp"))
commands = {}
for entry in json.load(open(database)):
    path = pathlib.Path(entry["directory"], entry["file"]).resolve()
    commands.setdefault(str(path), entry)
missing = [s for s in sources if s not in commands]
if missing:
    sys.exit("thread-safety: not in the compile database (a source outside the build?):\n  "
             + "\n  ".join(missing))

def syntax_check(source):
    entry = commands[source]
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    kept, skip = [], False
    # The object and dependency outputs go: nothing is written.
    for arg in args:
        if skip:
            skip = False
        elif arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif arg not in ("-c", "-MD", "-MMD"):
            kept.append(arg)
    if compiler:
        kept[0] = compiler
    run = subprocess.run(kept + ["-fsyntax-only", "-Wthread-safety"], cwd=entry["directory"],
                         capture_output=True, text=True)
    return run.returncode, run.stdout + run.stderr

failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for source, (status, output) in zip(sources, pool.map(syntax_check, sources)):
        sys.stderr.write(output)
        failed += status != 0
if failed:
    sys.exit(f"thread-safety: {failed} of {len(sources)} files failed")
print(f"thread-safety: {len(sources)} files checked")
EOF
