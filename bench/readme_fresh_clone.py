"""The README's commands as a new user meets them: a fresh clone of this
repository, an empty HOME (so the set-up makes its default environment
from nothing), ./setup.sh, then each command the README gives for a set-up
clone, typed into bash from the clone's root as written, with nothing of
this session's environment but PATH, the job counts, the hub's settings and
pip's configuration (the package index this machine reaches, which lies in
the real HOME). Prints one row a command: its exit status and its time.

    taskset -c 0-1 python bench/readme_fresh_clone.py [jobs, default 2]

Not run here: "./scripts/test" (the whole suite, what CI runs) and the
sanitizer build's blocks, which take the better part of an hour; CI runs
the suite.
"""

import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))
from bench_support import command_words  # noqa: E402
from qelv.api.script_args import whole  # noqa: E402
from test_readme_commands import readme_commands  # noqa: E402

# The variables of this session that a user's shell has too.
KEPT = ("PATH", "LANG", "LC_ALL", "TERM", "PIP_CONFIG_FILE") + tuple(v for v in os.environ if v.startswith("HF_HUB_"))
PIP_CONFIG = os.path.join(os.path.expanduser("~"), ".config", "pip", "pip.conf")


def run(command, cwd, env):
    start = time.monotonic()
    done = subprocess.run(["bash", "-c", command], cwd=cwd, env=env, capture_output=True, text=True)
    return done.returncode, time.monotonic() - start, (done.stdout + done.stderr)[-1500:]


def main():
    words = command_words(__doc__, words=1, word=whole)
    jobs = words[0] if words else "2"
    with tempfile.TemporaryDirectory(prefix="qelv-fresh-") as scratch:
        home = os.path.join(scratch, "home")
        clone = os.path.join(scratch, "clone")
        os.mkdir(home)
        subprocess.run(["git", "clone", "-q", ROOT, clone], check=True)
        env = {v: os.environ[v] for v in KEPT if v in os.environ}
        env.update(HOME=home, QELV_JOBS=jobs, QELV_TEST_JOBS=jobs)
        if "PIP_CONFIG_FILE" not in env and os.path.exists(PIP_CONFIG):
            env["PIP_CONFIG_FILE"] = PIP_CONFIG
        pathlib.Path(clone, "my_script.py").write_text("import qelv\nprint('my script ran')\n")
        commands = ["./setup.sh", "./scripts/demo", ". ~/.cache/qelv/venv/bin/activate && python my_script.py"]
        commands += [c for c in readme_commands() if c not in commands]
        print("| command | exit status | time (s) |")
        print("|---|---|---|")
        failed = 0
        for command in commands:
            status, seconds, tail = run(command, clone, env)
            failed += status != 0
            print("| `{}` | {} | {:.1f} |".format(re.sub(r"\s+", " ", command).replace("|", "\\|"), status, seconds),
                  flush=True)
            if status != 0:
                sys.stderr.write("--- {}\n{}\n".format(command, tail))
            if command == "./setup.sh" and status != 0:
                break
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
