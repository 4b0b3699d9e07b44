#pragma once

class QApplication;

// The program's course once the application object exists: the Connect window
// until the operator closes it, then the farewell line. Returns only after a
// worker that was still closing the last connection has ended.
int runRelay(QApplication& app);
