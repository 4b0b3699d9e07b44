// Keeps macOS from slowing the relay down while its window is behind Qlab.
//
// NSAppSleepDisabled in Info.plist already keeps App Nap away. On top of that,
// a latency-critical activity asks for the tightest timer and I/O precision
// the system gives: heart-beats, pings and triggers go out when due, not when
// the system finds it convenient to wake the process. It is held for the
// whole run rather than per connection: the relay is opened for a show and
// closed after it, and nothing in the window has to know about it. Idle
// system sleep stays allowed, so a relay left open does not keep a Mac awake.

#import <Foundation/Foundation.h>

namespace {

class ShowActivity {
public:
    ShowActivity() {
        @autoreleasepool {
            token_ = [[NSProcessInfo processInfo]
                beginActivityWithOptions:NSActivityLatencyCritical | NSActivityUserInitiatedAllowingIdleSystemSleep
                                  reason:@"Relaying show triggers to Qlab"];
        }
    }
    ShowActivity(const ShowActivity&) = delete;
    ShowActivity& operator=(const ShowActivity&) = delete;

private:
    // Strong (ARC): the activity lasts as long as the token; the process's end ends both.
    id<NSObject> token_;
};

// Begun as the program loads, before main() builds the window.
const ShowActivity showActivity;

}  // namespace
