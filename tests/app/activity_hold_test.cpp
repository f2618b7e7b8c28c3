#include "app/activity_hold.hpp"

#include <gtest/gtest.h>

#include "app/run_claim.hpp"
#include "support/activity_recorder.hpp"

// Downloads, uploads and launcher updates overlap: one activity covers them
// all, from the first claim to the end of the last task, and a refused or
// abandoned start gives back what it took.
TEST(ActivityHold, OneActivityWhileAnyKindRunsAndNoneAfterARefusedStart) {
    testing_support::ActivityRecorder activities;
    app::ActivityHold hold(activities.starter());
    app::TaskFlag download(hold), upload(hold);

    {
        app::RunClaim claim(download);
        ASSERT_TRUE(claim);
        EXPECT_EQ(activities.held(), 1);
        {
            app::RunClaim second(download);  // refused: one download at a time
            EXPECT_FALSE(second);
        }
        EXPECT_EQ(activities.held(), 1);
        claim.handOver();
    }
    EXPECT_EQ(activities.held(), 1);  // the started download holds it

    {
        app::RunClaim claim(upload);
        ASSERT_TRUE(claim);
        claim.handOver();
    }
    EXPECT_EQ(activities.held(), 1);
    EXPECT_EQ(activities.begun(), 1);

    download.store(false);
    EXPECT_EQ(activities.held(), 1);  // the upload still runs
    upload = false;
    EXPECT_EQ(activities.held(), 0);
    upload = false;  // clearing a clear flag gives nothing back twice
    EXPECT_EQ(activities.held(), 0);

    {
        app::RunClaim abandoned(upload);  // a start that fails before its task
        EXPECT_EQ(activities.held(), 1);
    }
    EXPECT_EQ(activities.held(), 0);
    EXPECT_EQ(activities.begun(), 2);
}
