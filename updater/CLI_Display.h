// The console display: messages on standard output and standard error, the bar and
// the spinner only when standard output is a terminal.
#ifndef UPDATER_CLI_DISPLAY_H
#define UPDATER_CLI_DISPLAY_H

#include "UpdaterDisplayInterface.h"

class CLI_Display : public UpdaterDisplayInterface {
public:
    // Makes standard output and standard error unbuffered: the bar and the spinner end in no newline.
    CLI_Display();

    void display_progress(bool on) override;
    // fraction is clamped to [0, 1]; a label is shown up to 64 characters.
    void update_progress(double fraction, const char* label) override;
    void update_spinner(bool active, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;
};

#endif
