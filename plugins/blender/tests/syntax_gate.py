"""Fails when a Python file uses syntax that Blender 3.2's Python 3.10 cannot parse."""

import ast
import sys

OLDEST = (3, 10)


def violation(source):
    """The parse error under the oldest grammar, or None when the source parses."""
    try:
        ast.parse(source, feature_version=OLDEST)
    except SyntaxError as error:
        return "line {}: {}".format(error.lineno, error.msg)
    return None


def main(paths):
    failed = False
    for path in paths:
        with open(path, encoding="utf-8") as handle:
            problem = violation(handle.read())
        if problem is not None:
            print("{}: {}".format(path, problem), file=sys.stderr)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
