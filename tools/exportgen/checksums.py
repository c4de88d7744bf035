"""The checksum of each callable: pinned in checksums.toml, else derived from its signature."""

from .model import checksum_name


def signature_text(em, c):
    parts = [c["ns"], c["kind"], c["owner"]["name"] if c["owner"] else "", c["name"],
             "async" if c["async"] else "sync"]
    parts += [f"{a['name']}:{a['type']}" for a in c["args"]]
    parts += [f"->{c['result_type'] or ''}", f"!{c['error_type'] or ''}"]
    return "|".join(parts)


def checksum(em, c):
    """The pinned value from checksums.toml, else one derived from the signature."""
    pinned = em.cat.pinned.get(checksum_name(c))
    if pinned is not None:
        return int(pinned)
    h = 0x811C9DC5
    for b in signature_text(em, c).encode():
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return (h ^ (h >> 16)) & 0xFFFF
