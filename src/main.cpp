// corvane-server: wires the libraries together; all logic lives in src/<subsystem>.
#include <cstdio>

int main() {
    std::printf("CV Serv v1.5.5 0616\n");
    return 0;
}
