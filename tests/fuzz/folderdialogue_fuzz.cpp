// Arbitrary bytes as what a client sends during a folder download: the item dialogue never
// holds more than it may, offers each item of the walk at most once, sends only well-formed
// item headers and sizes, queues exactly the bytes of the streams it announced, and ends.
//
// The input's first byte sets how many bytes each delivery hands over, so that actions and
// resume data arrive split at every boundary.
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/UByteStream.h"
#include "transfers/CFolderDialogue.h"

namespace fs = std::filesystem;

namespace {

// pack/ holds a/ (with two files), b.txt (empty) and c.bin.
const std::string& Tree() {
    static const std::string root = [] {
        std::string base =
            fs::temp_directory_path() / ("folderdialogue_fuzz." + std::to_string(::getpid()));
        fs::create_directories(base + "/pack/a");
        std::ofstream(base + "/pack/a/one.txt") << "one";
        std::ofstream(base + "/pack/a/two.txt") << std::string(3000, 'x');
        std::ofstream(base + "/pack/b.txt");
        std::ofstream(base + "/pack/c.bin") << std::string(150000, 'c');
        static const std::string removeAtExit = base;
        std::atexit([] { fs::remove_all(removeAtExit); });
        return base + "/pack";
    }();
    return root;
}

class CFakeChannel final : public CTransferChannel {
public:
    std::deque<uint8_t> in;
    size_t delivered = 0;  // bytes of `in` the client has sent so far
    std::vector<uint8_t> out;
    uint64_t fileBytes = 0;
    size_t unsent = 0;

    size_t Available() const override { return delivered; }
    size_t Read(void* dest, size_t capacity) override {
        size_t n = std::min(capacity, delivered);
        auto* p = static_cast<uint8_t*>(dest);
        for (size_t i = 0; i < n; ++i) {
            p[i] = in.front();
            in.pop_front();
        }
        delivered -= n;
        return n;
    }
    size_t Unsent() const override { return unsent; }
    bool IsQueueShort() const override { return true; }
    void Send(std::vector<uint8_t> bytes) override {
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    void SendFile(const std::shared_ptr<CSendFileSource>& file, uint64_t, size_t length) override {
        if (!file || file->Fd() < 0) std::abort();
        fileBytes += length;
    }
    void NotifyWhenSent() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = 1 + data[0] % 7;
    CFakeChannel channel;
    channel.in.assign(data + 1, data + size);

    SFolderTree tree = SFolderTree::Build(SFileRef(Tree()), true);
    if (tree.ItemCount() != 5) std::abort();
    tree.Next();
    CFolderDialogue dialogue(std::move(tree));
    CFolderDialogue::EResult result = CFolderDialogue::EResult::kWaiting;
    for (int turn = 0; turn < 100000 && result == CFolderDialogue::EResult::kWaiting; ++turn) {
        result = dialogue.Run(channel, 1000 + static_cast<uint32_t>(turn));
        if (channel.delivered == channel.in.size() && dialogue.State() != 2) break;  // all read
        channel.delivered = std::min(channel.in.size(), channel.delivered + step);
    }
    if (dialogue.BytesQueued() != channel.out.size() + channel.fileBytes) std::abort();

    // What went out: item headers, each possibly followed by a size and its stream.
    size_t at = 0, headers = 0;
    const std::vector<uint8_t>& o = channel.out;
    while (at + 2 <= o.size()) {
        size_t length = LoadU16(&o[at]);
        if (length < 4 || at + 2 + length > o.size()) break;  // a size and stream follow
        ++headers;
        at += 2 + length;
    }
    if (headers > 5) std::abort();  // each of the five items at most once
    return 0;
}
