// A serial port named on the command line, looked at before any chip is spoken to.
#ifndef UPDATER_SERIALPORTCHECK_H
#define UPDATER_SERIALPORTCHECK_H

#include <string>

// Empty when something is there under the name (or it is "USB", the boot ROM on the USB
// bus, or no name was given); else why not, for a message
// ("Serial port /dev/ttyUSB9 not found (No such file or directory)"). A port that is not
// there gets no answer from any chip, and saying the chip was silent would hide that.
std::string SerialPortProblem(const std::string& port);

#endif
