"""Times PyJWT on the work of bench_token; prints "<name> <ns per op>" lines,
wall-clock time under <name> and the process's CPU time under <name>_cpu.

Usage: pyjwt_bench.py <iterations>
"""
import sys
import time

import jwt

KEY, SECRET = "api-key", "api-secret"


def claims(now):
    return {
        "exp": now + 21600,
        "iss": KEY,
        "nbf": now,
        "sub": "alice",
        "name": "Alice",
        "video": {"roomJoin": True, "room": "room", "canPublish": True, "canSubscribe": True},
        "metadata": "meta",
        "attributes": {"k": "v"},
    }


def generate():
    return jwt.encode(claims(int(time.time())), SECRET, algorithm="HS256")


def verify(token):
    return jwt.decode(token, SECRET, algorithms=["HS256"], issuer=KEY, leeway=60, options={"require": ["exp"]})


def timed(n, fn):
    start, cpu = time.perf_counter_ns(), time.process_time_ns()
    for _ in range(n):
        fn()
    return (time.perf_counter_ns() - start) / n, (time.process_time_ns() - cpu) / n


def main():
    n = int(sys.argv[1])
    token = generate()
    timed(n // 10 + 1, generate)  # warm-up
    for name, fn in (("generate", generate), ("verify", lambda: verify(token))):
        wall, cpu = timed(n, fn)
        print(name, wall)
        print(name + "_cpu", cpu)


if __name__ == "__main__":
    main()
