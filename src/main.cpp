// corvane-server: wires the libraries together; all logic lives in src/<subsystem>.
#include <clocale>
#include <cstdio>

#include "platform/URez.h"
#include "support/SError.h"
#include "support/UErrorText.h"

int main() {
    // Dates and times in the log files follow the operator's locale.
    std::setlocale(LC_ALL, "");
    try {
        URez::Open();
    } catch (const SError& error) {
        ShowError(error);
        return 1;
    }
    std::printf("CV Serv v1.5.5 0616\n");
    return 0;
}
