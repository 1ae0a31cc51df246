// Where the update server lives unless -u says otherwise.
#ifndef UPDATER_SERVERDEFAULTS_H
#define UPDATER_SERVERDEFAULTS_H

#define UPDATER_DEFAULT_SERVER_HOST "update.quorvane.com"

inline constexpr const char* kDefaultUpdateServerHost = UPDATER_DEFAULT_SERVER_HOST;
inline constexpr const char* kDefaultUpdateServerURL = "http://" UPDATER_DEFAULT_SERVER_HOST "/cgi/u";

#endif
