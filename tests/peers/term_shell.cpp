// Runs a program on a terminal as an interactive shell would, for the tests of questions asked on
// the terminal:
//   term_shell fg|bg TERMINAL PROGRAM [ARGS...]
// Makes a new session whose controlling terminal is TERMINAL (a pseudo-terminal's slave) and puts
// it on standard input and error output. "fg": becomes PROGRAM, in the terminal's foreground.
// "bg": starts PROGRAM in a process group of its own, in the background as after "&", and waits
// for it: exit code its exit code, 128 + the signal that ended it, or 99 when it was stopped
// (a background read of the terminal), after which it is ended.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const bool background = std::strcmp(argv[1], "bg") == 0;
    if (setsid() < 0) return 3;
    const int tty = open(argv[2], O_RDWR);
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) return 4;
    dup2(tty, STDIN_FILENO);
    dup2(tty, STDERR_FILENO);
    if (tty > STDERR_FILENO) close(tty);
    if (!background) {
        execv(argv[3], argv + 3);
        return 127;
    }
    const pid_t child = fork();
    if (child < 0) return 5;
    if (child == 0) {
        setpgid(0, 0);
        execv(argv[3], argv + 3);
        _exit(127);
    }
    setpgid(child, child);
    int status = 0;
    while (waitpid(child, &status, WUNTRACED) < 0) {}
    if (WIFSTOPPED(status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return 99;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
