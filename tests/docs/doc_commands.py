#!/usr/bin/env python3
"""Runs every shell command shown in README.md and docs/*.md, so that a
document whose commands drift from the project fails.

A command is a line of an indented code block that starts with a program
this project's documents use (scripts/, build/, $HOME/..., cmake, ctest, c++,
cp, export, vrx-runner, qemu-aarch64, or VAR=value before one), with "\\"
continuation lines joined; a leading "$ " is dropped. Output shown in the
same blocks is not compared: the tests that own each behaviour do that.

An HTML comment right before a block changes how its commands run:
  <!-- commands: exit N -->            the commands end with exit code N
  <!-- commands: until TEXT -->        the command keeps running (a server):
                                       it must print TEXT within 30 s, then
                                       it is stopped
  <!-- commands: skip REASON -->       not run; REASON says why and what
                                       runs the same steps instead

Every document's commands run in order, in a scratch folder of its own
(build/doc-commands/<document>.d) that holds links to the checkout's
folders, with HOME pointing at a scratch home and build/default/bin on PATH. Commands that install the SDK run first, since
the guides use the installed SDK before the section that installs it.

Usage: tests/docs/doc_commands.py [file.md ...]   (default: README.md docs/*.md)
"""
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STARTS = re.compile(r"^(\$ )?(([A-Z_]+=\S+ )*)(scripts/|build/|\$HOME/|cmake |ctest |c\+\+ |cp |export |vrx-runner |"
                    r"qemu-aarch64 )")
ANNOTATION = re.compile(r"^<!-- commands: (exit (\d+)|until (.+)|skip (.+)) -->$")


def commands_of(path):
    """(line number, command, mode, argument) for each command of `path`."""
    lines = open(path, encoding="utf-8").read().split("\n")
    found, mode, fenced, previous_blank = [], ("run", None), False, True
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            fenced = not fenced
        annotation = ANNOTATION.match(line.strip())
        if annotation:
            if annotation.group(2):
                mode = ("exit", int(annotation.group(2)))
            elif annotation.group(3):
                mode = ("until", annotation.group(3))
            else:
                mode = ("skip", annotation.group(4))
        in_block = not fenced and line.startswith("    ") and (previous_blank or (i > 0 and lines[i - 1].startswith("    ")))
        if in_block and STARTS.match(line[4:]):
            start = i
            command = line[4:]
            while command.endswith("\\") and i + 1 < len(lines):
                i += 1
                command = command[:-1].rstrip() + " " + lines[i].strip()
            if command.startswith("$ "):
                command = command[2:]
            found.append((start + 1, command, mode))
        if not in_block and line.strip() and not annotation:
            mode = ("run", None) if not line.startswith("    ") else mode
        previous_blank = not line.strip()
        i += 1
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_until(command, text, env, cwd):
    # The documented port may be taken: the same command on a free one.
    command = re.sub(r"--serve \d+", "--serve %d" % free_port(), command)
    process = subprocess.Popen(["bash", "-c", "exec " + command], cwd=cwd, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    seen, deadline = b"", time.time() + 30
    while time.time() < deadline and text.encode() not in seen:
        if select.select([process.stdout], [], [], 0.1)[0]:
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                break  # it ended
            seen += chunk
    process.terminate()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    return text.encode() in seen, seen.decode(errors="replace")


def main(files):
    # One place every time, inside the build folder: builds the commands
    # configure there keep finding their sources at the same path.
    work = os.path.join(ROOT, "build", "doc-commands")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    failures, ran, skipped = [], 0, 0
    try:
        home = os.path.join(work, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, PATH=os.path.join(ROOT, "build/default/bin") + ":" + os.environ["PATH"])
        for doc in files:
            folder = os.path.join(work, os.path.basename(doc) + ".d")
            os.makedirs(folder)
            for entry in os.listdir(ROOT):
                if entry not in (".git", "build"):
                    os.symlink(os.path.join(ROOT, entry), os.path.join(folder, entry))
            # build/ of its own, with the presets' builds linked in: what a
            # command configures there (build/sdk-plugin) starts afresh.
            os.makedirs(os.path.join(folder, "build"))
            for entry in ("default", "asan", "tsan", "aarch64", "fuzz"):  # the presets' builds
                if os.path.isdir(os.path.join(ROOT, "build", entry)):
                    os.symlink(os.path.join(ROOT, "build", entry), os.path.join(folder, "build", entry))
            commands = commands_of(doc)
            commands.sort(key=lambda c: 0 if c[1].startswith("cmake --install") else 1)  # stable
            for number, command, (mode, argument) in commands:
                where = "%s:%d" % (os.path.relpath(doc, ROOT), number)
                if mode == "skip":
                    skipped += 1
                    print("skip %s: %s (%s)" % (where, command, argument))
                    continue
                ran += 1
                print("run  %s: %s" % (where, command), flush=True)
                if mode == "until":
                    ok, output = run_until(command, argument, env, folder)
                    if not ok:
                        failures.append("%s: %s: no \"%s\" within 30 s:\n%s" % (where, command, argument, output[-2000:]))
                    continue
                if command.startswith("export "):
                    # For the commands after it, as in the reader's shell.
                    done = subprocess.run(["bash", "-c", command + " && env -0"], cwd=folder, env=env,
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
                    if done.returncode == 0:
                        env = dict(item.split("=", 1) for item in done.stdout.decode().split("\0") if "=" in item)
                    done.stdout = done.stdout.decode(errors="replace")
                else:
                    done = subprocess.run(["bash", "-c", command], cwd=folder, env=env, stdout=subprocess.PIPE,
                                          stderr=subprocess.STDOUT, text=True, timeout=600)
                expected = argument if mode == "exit" else 0
                if done.returncode != expected:
                    failures.append("%s: %s: exit code %d, expected %d:\n%s" %
                                    (where, command, done.returncode, expected, done.stdout[-2000:]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("doc-commands: " + f, file=sys.stderr)
    print("doc-commands: %d commands run, %d skipped (each with its reason), %d failed" % (ran, skipped, len(failures)))
    return 1 if failures or ran == 0 else 0


if __name__ == "__main__":
    docs = sys.argv[1:] or [os.path.join(ROOT, "README.md")] + sorted(
        os.path.join(ROOT, "docs", f) for f in os.listdir(os.path.join(ROOT, "docs")) if f.endswith(".md"))
    sys.exit(main([os.path.abspath(d) for d in docs]))
