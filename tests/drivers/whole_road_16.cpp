// The whole road on whatever screen DISPLAY names; started by the 16-bit test.
#include "gui/Application.h"
#include "support/WholeRoad.h"

#include <gtest/gtest.h>

TEST(WholeRoad, OnThisScreen) { testsupport::DriveWholeRoad(16); }

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    gui::Application application(argc, argv);
    application.Title = QStringLiteral("Vantry-Capture by Tarvik");
    return RUN_ALL_TESTS();
}
