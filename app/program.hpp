#pragma once

#include <string>
#include <vector>

class QApplication;

// The program's course once the application object exists: the Connect window
// until the operator closes it, then the farewell line. Returns only after a
// worker that was still closing the last connection has ended.
int runRelay(QApplication& app);

// The roots the platform trusts, as DER, gathered anew on each call: the
// keychains on macOS, the system's certificate store elsewhere.
std::vector<std::string> systemTrustedRoots();
