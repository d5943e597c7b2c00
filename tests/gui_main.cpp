// Entry point of the widget tests: the application object on the suite's X server.
#include "gui/Application.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    gui::Application application(argc, argv);
    application.Title = QStringLiteral("Vantry-Capture by Tarvik");
    return RUN_ALL_TESTS();
}
