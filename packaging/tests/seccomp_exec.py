#!/usr/bin/env python3
"""seccomp_exec.py GROUP PROGRAM [ARGS...]

Loads a seccomp filter that allows the system calls of one of systemd's
groups (such as @system-service, expanded as `systemd-analyze syscall-filter`
lists it) and makes every other call fail with EPERM, as a unit's
SystemCallFilter= with SystemCallErrorNumber=EPERM does; then runs PROGRAM in
place of this process. Sets no-new-privileges, as loading a filter demands.
"""
import ctypes
import os
import subprocess
import sys

SCMP_ACT_ALLOW = 0x7FFF0000
SCMP_ACT_ERRNO_EPERM = 0x00050000 | 1


def groups():
    text = subprocess.run(["systemd-analyze", "syscall-filter"], check=True,
                          capture_output=True, text=True).stdout
    found, current = {}, None
    for line in text.splitlines():
        if line.startswith("@"):
            current = found.setdefault(line.split()[0], [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.split()[0])
    return found


def expand(name, table, seen=None):
    seen = set() if seen is None else seen
    if name in seen:
        return set()
    seen.add(name)
    calls = set()
    for item in table.get(name, []):
        calls |= expand(item, table, seen) if item.startswith("@") else {item}
    return calls


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    group, argv = sys.argv[1], sys.argv[2:]
    table = groups()
    if group not in table:
        sys.exit(f"unknown syscall group {group}")
    lib = ctypes.CDLL("libseccomp.so.2", use_errno=True)
    lib.seccomp_init.restype = ctypes.c_void_p
    lib.seccomp_init.argtypes = [ctypes.c_uint32]
    lib.seccomp_rule_add.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int, ctypes.c_uint]
    lib.seccomp_load.argtypes = [ctypes.c_void_p]
    lib.seccomp_syscall_resolve_name.argtypes = [ctypes.c_char_p]
    ctx = lib.seccomp_init(SCMP_ACT_ERRNO_EPERM)
    if not ctx:
        sys.exit("seccomp_init failed")
    allowed = 0
    for call in sorted(expand(group, table)):
        nr = lib.seccomp_syscall_resolve_name(call.encode())
        if nr >= 0 and lib.seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0) == 0:
            allowed += 1  # names of other architectures do not resolve
    if lib.seccomp_load(ctx) != 0:
        sys.exit("seccomp_load failed")
    print(f"seccomp_exec: {group}: {allowed} system calls allowed", file=sys.stderr)
    os.execv(argv[0], argv)


if __name__ == "__main__":
    main()
