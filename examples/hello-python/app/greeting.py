import sys


def greet(text):
    return "%s, from Python %d.%d." % (text, sys.version_info[0], sys.version_info[1])
