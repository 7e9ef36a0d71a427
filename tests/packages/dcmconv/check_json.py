# Loads a converter sidecar with json.load and compares members:
#   check_json.py FILE EXPECTED_JSON ABSENT_KEYS_JSON
# EXPECTED_JSON maps keys to values (numbers compared with a relative
# tolerance of 1e-5, lists element by element); ABSENT_KEYS_JSON lists keys
# that must not be present. Prints each mismatch; exit status 1 on any.
import json
import math
import sys

with open(sys.argv[1], encoding="utf-8") as f:
    data = json.load(f)
expected = json.loads(sys.argv[2])
absent = json.loads(sys.argv[3])


def same(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return a is b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return math.isclose(a, b, rel_tol=1e-5, abs_tol=1e-9)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


bad = 0
for key, value in expected.items():
    if key not in data:
        print("missing %s" % key)
        bad = 1
    elif not same(data[key], value):
        print("%s: got %r, expected %r" % (key, data[key], value))
        bad = 1
for key in absent:
    if key in data:
        print("unexpected %s = %r" % (key, data[key]))
        bad = 1
sys.exit(bad)
