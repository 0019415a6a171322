import sys
from pathlib import Path

# The example scripts' helpers (song generator, locally made model files) serve the tests too.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
