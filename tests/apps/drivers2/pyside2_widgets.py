# A Qt 5 window under X through PySide2 (shiboken): widgets, signals and
# the event loop, closed by a timer.
import sys

import PySide2
from PySide2 import QtCore, QtWidgets

app = QtWidgets.QApplication(["pyside2_widgets"])
window = QtWidgets.QMainWindow()
window.setWindowTitle("Quenza")
label = QtWidgets.QLabel("Hello")
window.setCentralWidget(label)
window.resize(240, 120)
window.show()
QtCore.QTimer.singleShot(200, lambda: label.setText("ticked"))
QtCore.QTimer.singleShot(300, app.quit)
status = app.exec_()
print(app.platformName(), PySide2.__version_info__[:2], window.windowTitle(), label.text(), status)
sys.exit(status)
