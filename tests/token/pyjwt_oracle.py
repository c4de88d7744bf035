"""Answers token requests with PyJWT, one JSON object per line in and out.

  {"op": "verify", "token": t, "key": k, "secret": s}
      -> {"ok": true, "claims": {...}} or {"ok": false, "error": "<exception class>"}
      HS256 only, issuer = key, 60 s leeway, "exp" required.
  {"op": "sign", "payload": {...}, "secret": s, "alg": "HS256" | "HS384" | "HS512" | "none"}
      -> {"token": t}
  {"op": "claims", ...as verify}
      -> the verified claims alone with their keys sorted, or the verify answer on failure
"""
import json
import sys

import jwt


def verify(req):
    try:
        claims = jwt.decode(
            req["token"],
            req["secret"],
            algorithms=["HS256"],
            issuer=req["key"],
            leeway=60,
            options={"require": ["exp"]},
        )
        return {"ok": True, "claims": claims}
    except jwt.PyJWTError as e:
        return {"ok": False, "error": type(e).__name__}


def sign(req):
    alg = req["alg"]
    key = None if alg == "none" else req["secret"]
    return {"token": jwt.encode(req["payload"], key, algorithm=alg)}


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        req = json.loads(line)
        if req["op"] == "claims":
            answer = verify(req)
            print(json.dumps(answer["claims"] if answer["ok"] else answer, separators=(",", ":"), sort_keys=True))
            continue
        answer = verify(req) if req["op"] == "verify" else sign(req)
        print(json.dumps(answer, separators=(",", ":")))


if __name__ == "__main__":
    main()
