/*
 * Builds a throwaway certificate authority and two certificates it signs by running the openssl
 * program as a child process, with no shell. make_test_pki makes the directory, creates the CA key
 * and self-signed certificate, and then calls issue once for "server" and once for "other". Each
 * issue writes an extension file, makes a key and a request, and signs the request with the CA, so
 * the CA files must exist before issue runs.
 */
#include "test_pki.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

// Passed to posix_spawnp, so openssl runs with this process's environment.
extern char** environ;

namespace local_recognizer {

namespace {

// Runs openssl with args (no shell involved), its output discarded.
bool run_openssl(const std::vector<std::string>& args, std::string& err)
{
    // Builds argv from copies of args, because exec wants mutable char* and args is const; the
    // copies must outlive the spawn.
    std::vector<char*> argv;
    std::string prog = "openssl";
    argv.push_back(&prog[0]);
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // All three standard streams go to /dev/null, so openssl cannot prompt for input or print into
    // the test's output.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        err = "cannot run openssl";
        return false;
    }
    int status = 0;
    // Retries a wait that a signal interrupted; any other error means the child's status is lost.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            err = "lost the openssl process";
            return false;
        }
    }
    // Killed by a signal, or any nonzero exit, fails; the reason names the subcommand, such as
    // "openssl x509 failed".
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        err = "openssl " + args[0] + " failed";
        return false;
    }
    return true;
}

bool issue(const std::string& dir, const std::string& name, const std::string& san, std::string& err)
{
    std::string ext = dir + "/" + name + ".ext";
    {
        std::ofstream f(ext);
        f << "subjectAltName=" << san << "\n"
          << "basicConstraints=CA:FALSE\n"
          << "keyUsage=critical,digitalSignature\n"
          << "extendedKeyUsage=serverAuth\n";
        if (!f) {
            err = "cannot write " + ext;
            return false;
        }
    }
    // The && runs the signing step only when the key and request were made. The serial comes from
    // the name's length: "server" gets 106 and "other" gets 105, so the two serials differ.
    return run_openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj",
                        "/CN=" + name},
                       err) &&
           run_openssl({"x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/ca.pem", "-CAkey",
                        dir + "/ca.key", "-set_serial", std::to_string(name.size() + 100), "-days", "3", "-out",
                        dir + "/" + name + ".pem", "-extfile", ext},
                       err);
}

}  // namespace

bool make_test_pki(const std::string& dir, TestPki& out, std::string& err)
{
    // An operator names a directory to be: it is made, with its parents.
    std::error_code ec;
    // An existing directory gives no error, and files already in it are overwritten.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        err = "cannot make " + dir + ": " + ec.message();
        return false;
    }
    if (!run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                      dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "3", "-subj", "/CN=zezaze_zuro test CA",
                      "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                     err))
        return false;
    if (!issue(dir, "server", "IP:127.0.0.1,DNS:localhost", err)) return false;
    if (!issue(dir, "other", "DNS:elsewhere.invalid", err)) return false;
    out.ca_file = dir + "/ca.pem";
    out.cert_file = dir + "/server.pem";
    out.key_file = dir + "/server.key";
    out.other_cert_file = dir + "/other.pem";
    out.other_key_file = dir + "/other.key";
    return true;
}

}  // namespace local_recognizer
