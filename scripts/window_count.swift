// Prints how many windows a process has on screen, from the window server's
// list (CGWindowList), which needs no permission for a window's owner and
// level: scripts/quit_macos_bundle.sh counts the relay's window and its close
// question with it.
//   window_count <pid>
import CoreGraphics
import Foundation

guard CommandLine.arguments.count == 2, let pid = Int(CommandLine.arguments[1]) else {
    FileHandle.standardError.write("usage: window_count <pid>\n".data(using: .utf8)!)
    exit(2)
}
let options: CGWindowListOption = [.optionOnScreenOnly, .excludeDesktopElements]
let windows = (CGWindowListCopyWindowInfo(options, kCGNullWindowID) as? [[String: Any]]) ?? []
// Below the status bar's level: the app's own windows and panels, not a menu bar item of it.
let own = windows.filter { window in
    (window[kCGWindowOwnerPID as String] as? Int) == pid && ((window[kCGWindowLayer as String] as? Int) ?? 0) < 25
}
print(own.count)
