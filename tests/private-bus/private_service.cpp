/*
 * Brings up a bus daemon in a fresh folder, puts the simulator on it, connects one client and
 * takes all of that down again. Both public constructors first run the private one, which makes
 * the folder, then call start(). The order there is fixed: the daemon's address goes into the
 * simulator's command line and the client's connection, and wait_for_service() asks over that
 * client.
 */
#include "private-bus/private_service.h"

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "private-bus/bus_daemon.h"

#include <jansson.h>

#include <sorvel/parser.h>

namespace sorvel::private_bus {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto readiness_deadline = std::chrono::seconds(30);

void stop(pid_t &pid) {
    if (pid < 0)
        return;
    kill(pid, SIGTERM);
    // Reaps the child. The wait has no time limit, so it relies on SIGTERM ending the process.
    waitpid(pid, nullptr, 0);
    pid = -1;
}

bool has_ended(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == pid; }

} // namespace

PrivateService::PrivateService() : folder_(make_folder("sorvel-service")) {}

PrivateService::PrivateService(sorvel_device **devices) : PrivateService() {
    json_t *document = parser_devices_to_json(devices);
    if (!document)
        fail("the writer refused the device list");
    int written = json_dump_file(document, (folder_ + "/config.json").c_str(), JSON_COMPACT);
    json_decref(document);
    if (written != 0)
        fail("cannot write " + folder_ + "/config.json");
    start(folder_ + "/config.json");
}

PrivateService::PrivateService(const std::string &document_path) : PrivateService() {
    start(document_path);
}

void PrivateService::start(const std::string &document_path) {
    address_ = start_dbus_daemon(folder_, folder_ + "/bus", daemon_, readiness_deadline);
    sim_ = spawn({SORVEL_SIM_PATH, "--address", address_, document_path});
    client_ = connect_to(address_);
    wait_for_service();
}

PrivateService::~PrivateService() { shut_down(); }

void PrivateService::shut_down() {
    if (client_)
        sd_bus_flush_close_unref(client_);
    client_ = nullptr;
    stop(sim_);
    stop(daemon_);
    for (const char *file : {"/bus", "/bus.conf", "/config.json"})
        unlink((folder_ + file).c_str());
    rmdir(folder_.c_str());
}

void PrivateService::wait_for_service() {
    const auto deadline = Clock::now() + readiness_deadline;
    while (!name_has_owner(client_, "com.velk.Sorvel")) {
        if (has_ended(sim_)) {
            // has_ended() has already reaped the child, so its pid may pass to another process; -1
            // makes shut_down() skip it.
            sim_ = -1;
            fail("sorvel-sim ended before taking its name");
        }
        if (Clock::now() > deadline)
            fail("sorvel-sim did not take its name in time");
        usleep(10000);
    }
}

} // namespace sorvel::private_bus
