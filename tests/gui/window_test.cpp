#include "unit1.h"

#include <gtest/gtest.h>

TEST(Window, ComesUpWithTheStoredSettings)
{
    TForm1 form;
    EXPECT_EQ(form.windowTitle(), "Vantry-OSD-Capture by Tarvik Linux64bit");
}
