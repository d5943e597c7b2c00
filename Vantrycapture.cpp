// Vantry-Capture: grabs the framebuffer of a networked box over telnet and
// FTP, shows it, and saves it as a BMP file.

#include "gui/Application.h"
#include "unit1.h"

#include <cstdio>

int main(int argc, char **argv)
{
    // Without a display the toolkit would abort; a line and a status of our
    // own say it plainly.
    if (const auto message = gui::NoDisplayMessage(argc, argv)) {
        std::fprintf(stderr, "%s\n", message->c_str());
        return 1;
    }
    gui::Application application(argc, argv);
    return Application->RunMainBlock([] {
        Application->Title = QStringLiteral("Vantry-Capture by Tarvik");
        Application->Initialize();
        Application->CreateForm(Form1);
        Application->Run();
    });
}
