// Asset storage packing: key order, alignment, the 32-bit bound, lazy files and rollback on failure.
#include <gtest/gtest.h>

#include <fstream>

#include "zelvio/pipeline/AssetManager.hpp"

using zel::Asset;
using zel::AssetManager;
using zel::AssetsMutable;
using Bytes = std::vector<std::uint8_t>;

namespace {
// Writes the content to a file in the system temp directory and returns its path. The process id
// in the name keeps test processes that run side by side apart. The stream is a temporary, so it
// is closed at the end of its statement and the bytes are on disk before the path is returned.
// Callers remove the file themselves.
std::filesystem::path tempFile(const std::string& name, const Bytes& content) {
    const auto path = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return path;
}
}  // namespace

TEST(AssetStorage, KeyOrderAndAlignment) {
    struct Case {
        std::uint32_t alignmentOfB;
        std::uint32_t offsetOfB;
        std::size_t storageSize;
    };
    // "a" takes bytes 0 to 4. With alignment 1, "b" follows directly at 5 and the storage ends at
    // 5 + 3 = 8. With alignment 4, the 5 is rounded up to 8 and the storage ends at 8 + 3 = 11.
    for(const auto& c : {Case{1, 5, 8}, Case{4, 8, 11}}) {
        AssetManager m("/pipeline/");
        // "b" is set before "a", so packing in the order of insertion would give other offsets
        // than those expected below.
        m.set("b", Bytes{7, 8, 9}, static_cast<int>(c.alignmentOfB));
        m.set("a", Bytes{1, 2, 3, 4, 5}, 4);
        AssetsMutable assets;
        Bytes storage;
        // The size is computed before anything is written and has to agree with what serialize
        // then produces.
        EXPECT_EQ(m.getSerializedSize(0), c.storageSize);
        m.serialize(assets, storage, "/pipeline/");
        ASSERT_EQ(storage.size(), c.storageSize);
        EXPECT_EQ(assets.getMap().at("/pipeline/a"), (zel::Assets::AssetInternal{0, 5, 4}));
        EXPECT_EQ(assets.getMap().at("/pipeline/b"), (zel::Assets::AssetInternal{c.offsetOfB, 3, c.alignmentOfB}));
        for(std::uint32_t i = 5; i < c.offsetOfB; ++i) EXPECT_EQ(storage[i], 0) << "padding is zero";
        EXPECT_EQ(storage[c.offsetOfB], 7);
    }
}

TEST(AssetStorage, FailuresLeaveStorageAndMapAsTheyWere) {
    AssetManager m("/pipeline/");
    m.set("a", Bytes{1, 2, 3}, 1);
    // The zero alignment sits on the last key, so a valid "a" comes before it in key order and a
    // half-finished write would show in the checks below.
    m.set("z", Bytes{4}, 0);
    AssetsMutable assets;
    assets.set("earlier", 0, 2, 1);
    Bytes storage{9, 9};
    EXPECT_THROW(m.getSerializedSize(0), std::runtime_error);
    try {
        m.serialize(assets, storage);
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Asset alignment cannot be zero");
    }
    EXPECT_EQ(storage, (Bytes{9, 9}));
    EXPECT_EQ(assets.getMap().size(), 1u);

    // The end of the storage may reach 2^32 - 1 but no further.
    AssetManager big;
    big.set("x", Bytes{1}, 1);
    // One byte after 4294967294 ends exactly at the bound, 4294967295. Starting one later would
    // end at 4294967296, which no longer fits in 32 bits.
    EXPECT_EQ(big.getSerializedSize(4294967294u), 4294967295u);
    try {
        big.getSerializedSize(4294967295u);
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Asset storage cannot exceed 4 GiB");
    }
}

TEST(AssetStorage, LazyFileThatChangesIsRefused) {
    const auto path = tempFile("lazy_asset", Bytes{1, 2, 3, 4});
    AssetManager m;
    auto asset = m.setLazy("blob", path, 1);
    EXPECT_TRUE(asset->isLazy());
    EXPECT_EQ(asset->getSize(), 4u);
    // Four bytes were counted at registration; this append makes the file five bytes long.
    std::ofstream(path, std::ios::binary | std::ios::app).put(5);
    AssetsMutable assets;
    Bytes storage;
    try {
        m.serialize(assets, storage, "/node/1/");
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Asset at path " + std::filesystem::absolute(path).string() + " changed while serializing.");
    }
    EXPECT_TRUE(storage.empty());
    EXPECT_TRUE(assets.getMap().empty());
    try {
        // Loading the asset directly compares sizes too, but reports the change with a message of
        // its own.
        asset->getData();
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot load asset, file at path " + std::filesystem::absolute(path).string() + " has changed size.");
    }
    std::filesystem::remove(path);
}

TEST(AssetStorage, LazyFileIsStreamedWithoutBeingKept) {
    Bytes content(3 * 1048576 + 17);
    // 31 is odd, so neighbouring bytes differ and data copied one byte off would not compare
    // equal.
    for(std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 31);
    const auto path = tempFile("lazy_big", content);
    AssetManager m;
    m.set("a", Bytes{1}, 1);
    auto asset = m.setLazy("b", path, 64);
    AssetsMutable assets;
    Bytes storage;
    m.serialize(assets, storage, "/node/2/");
    // "a" ends at byte 1, which alignment 64 rounds up to 64.
    EXPECT_EQ(assets.getMap().at("/node/2/b").offset, 64u);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), storage.begin() + 64));
    EXPECT_EQ(asset->getSize(), content.size());
    // The data can still be loaded from the file after serializing, so the file may be removed
    // only after this check.
    EXPECT_EQ(asset->getData(), content);
    std::filesystem::remove(path);
    // A missing file is refused when the asset is registered, in the lazy form as well as the
    // eager one.
    EXPECT_THROW(m.setLazy("c", path, 1), std::runtime_error);
    EXPECT_THROW(m.set("c", path, 1), std::runtime_error);
}

TEST(AssetManager, KeysAndNamespaces) {
    AssetManager m("/pipeline/");
    m.set("x", Bytes{1}, 1);
    EXPECT_NE(m.get("/pipeline/x"), nullptr);
    EXPECT_NE(m.get("x"), nullptr);
    EXPECT_EQ(m.get("/node/1/x"), nullptr);
    // get finds the asset by its full or its relative key, but remove matches only the relative
    // one: this call leaves the asset in place.
    m.remove("/pipeline/x");
    EXPECT_EQ(m.size(), 1u);
    m.remove("x");
    EXPECT_EQ(m.size(), 0u);
    Asset a("blob");
    EXPECT_EQ(a.getRelativeUri(), "asset:blob");
    auto one = std::make_shared<Asset>("k");
    auto two = std::make_shared<Asset>("k");
    try {
        m.addExisting({one, two});
        FAIL();
    } catch(const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "An Asset with the key: k already exists.");
    }
    // The first asset of the list was stored before the second one threw, so addExisting keeps
    // what it added ahead of a duplicate.
    EXPECT_EQ(m.get("k"), one);
}
