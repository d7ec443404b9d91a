#include "Entry.h"

#include "mainform/Unit1.h"
#include "ui/Application.h"

int KadrelMain(int, char**) {
    try {
        ui::TApplication application;
        application.Initialize();
        application.CreateForm(Form1);
        application.Run();
    } catch (...) {
        ui::ShowCurrentException();
    }
    Form1 = nullptr;
    return 0;
}
