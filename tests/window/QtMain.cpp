/*
 * Runs the GoogleTest cases inside one application object, once the decoder and encoder programs
 * under test are set.
 */
#include "Support.h"
#include "open/DecoderProgram.h"
#include "save/EncoderProgram.h"
#include "ui/Application.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Must precede the application, as Qt picks its platform then; a non-empty value already set
    // wins.
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    int qtArgc = 1;
    char name[] = "kadrel-tests";
    char* qtArgv[] = {name, nullptr};
    ui::Application app(qtArgc, qtArgv);
    opening::SetDecoderProgram(DecoderUnderTest());
    saving::SetEncoderProgram(EncoderUnderTest());
    return RUN_ALL_TESTS();
}
