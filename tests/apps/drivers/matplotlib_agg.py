# Matplotlib renders with the Agg backend; its matplotlibrc, style sheets
# and fonts come from mpl-data, which Debian keeps under /usr/share.
import atexit
import hashlib
import io
import os
import shutil
import tempfile

# Its own configuration and font cache, gone again at exit.
os.environ["MPLCONFIGDIR"] = tempfile.mkdtemp()
atexit.register(shutil.rmtree, os.environ["MPLCONFIGDIR"], True)
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

plt.style.use("ggplot")
fig, ax = plt.subplots(figsize=(2, 2), dpi=50)
ax.plot([0, 1, 2], [0, 1, 4], color="red")
ax.set_axis_off()
buffer = io.BytesIO()
fig.savefig(buffer, format="rgba")
print(len(buffer.getvalue()), hashlib.sha256(buffer.getvalue()).hexdigest())
print(matplotlib.rcParams["axes.facecolor"], os.path.isdir(matplotlib.get_data_path()))
svg = io.BytesIO()
fig.savefig(svg, format="svg")
print(b"<svg" in svg.getvalue())
from matplotlib import font_manager
print(os.path.basename(font_manager.findfont("DejaVu Sans")))
