// Why the ThreadSanitizer suppressions name OpenCV: parallel_for_ hands its body to a worker pool
// whose hand-over and completion wait live in libraries built without instrumentation. The sanitizer
// sees the workers read the body the caller built and write the data the caller reads afterwards,
// but not the synchronisation between them, and reports races that cannot happen: parallel_for_
// returns only once every worker is done.
#include <cstdio>
#include <vector>

#include <opencv2/core.hpp>

int main() {
    std::vector<int> data(1 << 16);
    long long sum = 0;
    for(int round = 0; round < 200; ++round) {
        cv::parallel_for_(cv::Range(0, static_cast<int>(data.size())), [&](const cv::Range& range) {
            for(int i = range.start; i < range.end; ++i) data[i] = i + round;
        });
        for(const int value : data) sum += value;
    }
    std::printf("%lld\n", sum);
    return 0;
}
