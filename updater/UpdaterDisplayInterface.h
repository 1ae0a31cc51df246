// What the engine talks to: user messages at two levels, a progress bar and a spinner.
#ifndef UPDATER_UPDATERDISPLAYINTERFACE_H
#define UPDATER_UPDATERDISPLAYINTERFACE_H

class UpdaterDisplayInterface {
public:
    enum Level { Info = 0, Error = 1 };

    UpdaterDisplayInterface() = default;

    virtual void display_progress(bool on) = 0;
    // fraction runs from 0.0 to 1.0; label may be null.
    virtual void update_progress(double fraction, const char* label) = 0;
    // label may be null.
    virtual void update_spinner(bool active, const char* label) = 0;
    virtual void info_message(const char* text) = 0;
    virtual void error_message(const char* text) = 0;
    virtual ~UpdaterDisplayInterface();

    // The recovery path silences a nested download with this.
    void mute_messages(bool mute);
    // Error goes to error_message, any other level to info_message; text is cut at 2047 characters.
    void message(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));

private:
    bool muted = false;
};

#endif
