# A Qt 5 window under X through PyQt5: the xcb platform plugin, widgets,
# signals and the event loop, closed by a timer.
import sys

from PyQt5 import QtCore, QtWidgets

app = QtWidgets.QApplication(["pyqt5_widgets"])
window = QtWidgets.QWidget()
window.setWindowTitle("Quenza")
layout = QtWidgets.QVBoxLayout(window)
label = QtWidgets.QLabel("Hello")
edit = QtWidgets.QLineEdit()
edit.textChanged.connect(lambda text: label.setText(text.upper()))
layout.addWidget(label)
layout.addWidget(edit)
window.resize(240, 120)
window.show()
edit.setText("typed")
QtCore.QTimer.singleShot(200, window.close)
QtCore.QTimer.singleShot(300, app.quit)
status = app.exec_()
print(app.platformName(), QtCore.QT_VERSION_STR, window.windowTitle())
print(label.text(), edit.text(), window.isVisible(), status)
print(sorted(QtWidgets.QStyleFactory.keys())[:2])
sys.exit(status)
