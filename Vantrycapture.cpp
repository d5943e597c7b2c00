// Vantry-Capture: grabs the framebuffer of a networked box over telnet and
// FTP, shows it, and saves it as a BMP file.

#include "gui/Application.h"
#include "unit1.h"

int main(int argc, char **argv)
{
    gui::Application application(argc, argv);
    return Application->RunMainBlock([] {
        Application->Title = QStringLiteral("Vantry-Capture by Tarvik");
        Application->Initialize();
        Application->CreateForm(Form1);
        Application->Run();
    });
}
