"""A packed Python application: finds its own files, shows what it was given."""
import os
import sys

# The directory of this file holds the rest of the application; Python puts
# it first on sys.path, so the module beside it imports as usual.
import greeting

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "greeting.txt"), encoding="utf-8") as f:
    print(greeting.greet(f.read().strip()))

print("arguments:", sys.argv[1:])
# What the user typed to start the launcher, and the directory the launcher
# file lies in: neither is where this application was unpacked.
print("started as:", os.environ.get("TORVEL_ORIGINAL_ARGV0", "(not through the launcher)"))
print("launcher in:", os.environ.get("TORVEL_ONEFILE_DIRECTORY", "(not through the launcher)"))
# The status reaches the user as it is.
sys.exit(len(sys.argv) - 1)
