// Findability of stored vectors in an index file: how many nodes no layer-0
// list names, how many no walk from the entry point reaches, and how many find
// themselves when queried with their own stored vector (k 1).
//
// Usage: bench_findability INDEX [--ef 100] [--threads 0]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "file/persistence.h"
#include "runtime/parallel_for.h"

using quarvo_index::HnswIndex;
using quarvo_index::VectorId;

// The link counts and the walk look at the stored graph alone, while the last step runs real
// searches, so a node that the walk reaches can still be missed at a limited breadth.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_findability INDEX [--ef 100] [--threads 0]\n");
        return 2;
    }
    uint64_t ef = 100;
    size_t threads = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--ef") == 0) ef = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--threads") == 0)
            threads = std::strtoull(argv[i + 1], nullptr, 10);
    }
    const quarvo::WorkerPoolLimit limit(threads);
    auto loaded = quarvo_index::load_index(argv[1]);
    if (!loaded) {
        std::fprintf(stderr, "load failed: %s\n", loaded.error().c_str());
        return 1;
    }
    // Refers into loaded, which must therefore outlive each use of index.
    const HnswIndex& index = **loaded;

    std::vector<VectorId> ids;
    index.for_each_node([&](VectorId id, auto) { ids.push_back(id); });
    // Ids need not run from 0 without gaps, so each gets a dense position that indexes the vectors
    // below.
    std::unordered_map<VectorId, size_t> position;
    for (size_t i = 0; i < ids.size(); ++i) position.emplace(ids[i], i);

    // In-links on layer 0, and reachability from the entry point over every layer.
    std::vector<uint32_t> in_links(ids.size(), 0);
    // Links of all layers are merged, so a node at level 2 adds its lists for layers 0, 1 and 2. A
    // target may appear more than once, which the reached check absorbs.
    std::vector<std::vector<size_t>> out(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        const uint64_t level = index.node_level(ids[i]).value_or(0);
        for (uint64_t layer = 0; layer <= level; ++layer) {
            for (VectorId n : index.neighbors(ids[i], layer)) {
                auto it = position.find(n);
                // A link to an id that is not among the nodes has no position and is left out of
                // both counts.
                if (it == position.end()) continue;
                if (layer == 0) ++in_links[it->second];
                out[i].push_back(it->second);
            }
        }
    }
    size_t unlisted = 0;
    for (uint32_t c : in_links) unlisted += c == 0;
    std::vector<char> reached(ids.size(), 0);
    std::vector<size_t> stack;
    // An index without an entry point starts no walk, and its nodes all count as unreached.
    if (auto entry = index.entry_point()) {
        stack.push_back(position.at(*entry));
        reached[stack.back()] = 1;
    }
    // Nodes are marked when pushed, so each enters the stack at most once and cycles end. With
    // links 0 to 1, 1 to 0 and 2 to 1 and entry 0, the walk marks 0 and 1; node 2 is both unlisted
    // and unreached.
    while (!stack.empty()) {
        const size_t at = stack.back();
        stack.pop_back();
        for (size_t n : out[at]) {
            if (!reached[n]) {
                reached[n] = 1;
                stack.push_back(n);
            }
        }
    }
    size_t unreached = 0;
    for (char r : reached) unreached += r == 0;

    // Atomic because the ranges below may run on several workers at once.
    std::atomic<size_t> found{0};
    // Whether the node's own stored vector finds it first.
    const auto find_itself = [&](size_t i) {
        auto vector = index.node_vector(ids[i]);
        auto hits = index.search(*vector, 1, ef);
        // The id itself must match. If another node holds an equal vector and comes first, this
        // node counts as missed.
        if (hits && !hits->empty() && hits->front().id == ids[i]) {
            ++found;
        } else if (std::getenv("FINDABILITY_DETAIL")) {
            // The second search at breadth 2000 tells a node missed because the walk was too
            // narrow from one that stays hidden even from a wide walk.
            auto wide = index.search(*vector, 1, 2000);
            std::printf("missed slot %zu level %llu in %u out %zu: got dist %.4f; at ef 2000 %s\n",
                        i, (unsigned long long)index.node_level(ids[i]).value_or(0), in_links[i],
                        index.neighbors(ids[i], 0).size(),
                        hits->empty() ? -1.0 : hits->front().distance,
                        (!wide->empty() && wide->front().id == ids[i]) ? "found" : "missed");
        }
    };
    quarvo::parallel_for_ranges(0, ids.size(), 0, [&](size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) find_itself(i);
    });
    std::printf(
        "nodes %zu  unlisted %zu  unreached %zu  self-recall@1 (ef %llu) %.5f  (%zu missed)\n",
        ids.size(), unlisted, unreached, static_cast<unsigned long long>(ef),
        static_cast<double>(found.load()) / static_cast<double>(ids.size()),
        ids.size() - found.load());
    return 0;
}
