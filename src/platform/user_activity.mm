#include "platform/user_activity.hpp"

#import <Foundation/Foundation.h>

namespace platform {
namespace {

class ProcessInfoActivity final : public UserActivity {
public:
    explicit ProcessInfoActivity(const std::string& reason) {
        NSString* text = [[NSString alloc] initWithBytes:reason.data()
                                                  length:reason.size()
                                                encoding:NSUTF8StringEncoding];
        // User-initiated: no App Nap and no timer coalescing for the process,
        // and no idle system sleep, until the work ends.
        token_ = [[NSProcessInfo processInfo] beginActivityWithOptions:NSActivityUserInitiated
                                                                reason:text ? text : @"Tarvine Launcher"];
    }
    ~ProcessInfoActivity() override {
        if (token_) [[NSProcessInfo processInfo] endActivity:token_];
    }

private:
    id<NSObject> token_ = nil;  // retained under ARC
};

}  // namespace

std::unique_ptr<UserActivity> beginUserActivity(const std::string& reason) {
    @autoreleasepool {
        return std::make_unique<ProcessInfoActivity>(reason);
    }
}

}  // namespace platform
