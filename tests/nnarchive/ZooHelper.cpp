// A second process for the model-cache tests:
//   zoo_helper hold <cache> <model> <platform>      takes the model's lock, prints "locked", keeps it
//                                                   until standard input closes
//   zoo_helper resolve <cache> <model> <platform> <health> <download> <ca> [fsize-limit]
//                                                   prints the resolved path or "error: <text>"
#include <signal.h>
#include <sys/resource.h>

#include <iostream>
#include <string>

#include "zelvio/modelzoo/ModelZooSettings.hpp"
#include "zelvio/modelzoo/ZooManager.hpp"
#include "zelvio/utility/HttpClient.hpp"

int main(int argc, char** argv) {
    if(argc < 5) return 2;
    const std::string mode = argv[1];
    zel::NNModelDescription description;
    description.model = argv[3];
    description.platform = argv[4];
    if(mode == "hold") {
        zel::ZooManager manager(description, argv[2], "");
        std::cout << (manager.hasFolderLock() ? "locked" : "not locked") << std::endl;
        std::string ignored;
        while(std::getline(std::cin, ignored)) {
        }
        return 0;
    }
    if(mode != "resolve" || argc < 8) return 2;
    zel::modelzoo::setHealthEndpoint(argv[5]);
    zel::modelzoo::setDownloadEndpoint(argv[6]);
    zel::http::setCaBundle(argv[7]);
    if(argc > 8) {
        // Files beyond this size cannot be written: the write comes back short instead of a signal.
        signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = std::stoul(argv[8]);
        const rlimit fileSize{limit, limit};
        setrlimit(RLIMIT_FSIZE, &fileSize);
    }
    try {
        std::cout << zel::getModelFromZoo(description, true, argv[2], "", "none").string() << std::endl;
    } catch(const std::exception& e) {
        std::cout << "error: " << e.what() << std::endl;
    }
    return 0;
}
