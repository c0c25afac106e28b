"""Redaction speed, timed in one run: the native module against the pure-Python
walk and against C-level anchors, on the same inputs, with equal results
checked before any timing.

- 1 MB diagnostic dump with few secrets: native against Python (target 5x),
  and against a marshal round trip of the same structure (a walk that builds
  a copy cannot go much faster).
- the same dump with a token in every string: native against Python (5x).
- a 60-character text with one bearer token: native against Python (5x).
- a 10 MB text with tokens: native against Python (5x).
- a 10 MB text with no token: native against a memchr-class pass over its
  bytes (bytes.find of a byte that does not occur), at most 3x, and the same
  for text of 2 and 4 bytes per character (against a pass over as many
  bytes); text dense with near misses ("bea", "cs_", "ct_") is reported but
  has no target.
"""

import marshal
import time
import timeit

from diagnostic_dump import make_dump, make_log_text, make_token_dump
import tests_on_path  # noqa: F401
from twins import redaction as reference_redaction

from zelto_cloud import redaction

SHORT_TEXT = "GET /v1/approvals Authorization: Bearer eyJhbGciOi.J9x-Z_42a"


def best_times(functions, value, *, rounds: int = 11, number: int = 1) -> list[float]:
    """The best time per call of each function, in CPU time of this process.
    The rounds alternate between the functions, so that each sees the same
    spells of a machine shared with other work, and waiting for a core does
    not count."""
    timers = [timeit.Timer("function(value)", globals={"function": function, "value": value},
                           timer=time.process_time) for function in functions]
    best = [float("inf")] * len(functions)
    for _ in range(rounds):
        for index, timer in enumerate(timers):
            best[index] = min(best[index], timer.timeit(number) / number)
    return best


def duration(seconds: float) -> str:
    if seconds < 1e-3:
        return f"{seconds * 1e6:8.3f} \u00b5s"
    return f"{seconds * 1e3:8.3f} ms"


def marshal_round_trip(value):
    return marshal.loads(marshal.dumps(value))


def memchr_pass(data: bytes) -> int:
    return data.find(b"\x00")


def compare_with_python(label: str, function, reference, value, *, number: int = 1) -> None:
    assert function(value) == reference(value), f"{label}: native and reference results differ"
    native, python = best_times([function, reference], value, number=number)
    print(f"{label:<44} {duration(native)}  Python {duration(python)}  "
          f"Python/native {python / native:6.2f} (target: at least 5)")


def compare_with_marshal(label: str, value) -> None:
    native, anchor = best_times([redaction.redact, marshal_round_trip], value)
    print(f"{label:<44} {duration(native)}  marshal {duration(anchor)}  "
          f"native/marshal {native / anchor:6.2f}")


def compare_with_memchr(label: str, text: str, bytes_per_char: int, target: str = "at most 3") -> float:
    assert redaction.redact_text(text) is text, f"{label}: a text without tokens changed"
    data = b"x" * (len(text) * bytes_per_char)
    native, anchor = best_times([redaction.redact_text, lambda _: memchr_pass(data)], text,
                                rounds=21)
    print(f"{label:<44} {duration(native)}  memchr {duration(anchor)}  "
          f"native/memchr {native / anchor:6.2f} (target: {target})")
    return native / anchor


def main() -> None:
    dump = make_dump()
    token_dump = make_token_dump()
    print(f"dump: {len(repr(dump)) / 1e6:.2f} MB repr, {len(dump['records'])} top-level records; "
          f"token dump: {len(repr(token_dump)) / 1e6:.2f} MB repr")
    compare_with_python("1 MB dump, few secrets", redaction.redact, reference_redaction.redact, dump)
    compare_with_marshal("1 MB dump, few secrets", dump)
    compare_with_python("1 MB dump, a token in every string", redaction.redact,
                        reference_redaction.redact, token_dump)
    compare_with_marshal("1 MB dump, a token in every string", token_dump)

    assert len(SHORT_TEXT) == 60
    compare_with_python("60-character text with a bearer token", redaction.redact_text,
                        reference_redaction.redact_text, SHORT_TEXT, number=20_000)

    with_tokens = make_log_text(kind="tokens")
    compare_with_python("10 MB text with tokens", redaction.redact_text,
                        reference_redaction.redact_text, with_tokens)

    plain = make_log_text(kind="plain")
    near_misses = make_log_text(kind="near-misses")
    assert reference_redaction.redact_text(plain) == plain
    assert reference_redaction.redact_text(near_misses) == near_misses
    ratios = [compare_with_memchr("10 MB text, no token", plain, 1),
              compare_with_memchr("10 M chars, no token, 2 bytes a char", plain[:-1] + "\u20ac", 2),
              compare_with_memchr("10 M chars, no token, 4 bytes a char", plain[:-1] + "\U0001f600", 4)]
    compare_with_memchr("10 MB text, no token, dense near misses", near_misses, 1, target="none, reported only")
    print(f"no-token scan, 1/2/4 bytes a char: {' / '.join(f'{r:.2f}' for r in ratios)}x a memchr pass "
          f"(target: at most 3x each)")


if __name__ == "__main__":
    main()
