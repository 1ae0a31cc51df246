/*
 * Starts the program, handing Updater_Main a factory that builds an Updater from the URL, storage
 * directory and display it chooses.
 */
#include "Updater.h"
#include "UpdaterMain.h"

int main(int argc, char* argv[])
{
    return Updater_Main(argc, argv, [](const std::string& url, const std::string& storage,
                                       UpdaterDisplayInterface& display) -> std::unique_ptr<UpdaterCommands> {
        return std::make_unique<Updater>(url, storage, display);
    });
}
