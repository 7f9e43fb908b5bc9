#include "text/translation.h"

#include "test_helpers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <libintl.h>
#include <unistd.h>

using namespace klipsa;

TEST(Fill, PutsValuesIntoNamedPlaceholders) {
    EXPECT_EQ(fill("Trying to download %(url)s", {{"url", "http://x/?a=%(url)s"}}),
              "Trying to download http://x/?a=%(url)s");
    EXPECT_EQ(fill("%(successful)s of %(all)s successful", {{"all", "3"}, {"successful", "2"}}),
              "2 of 3 successful");
    EXPECT_EQ(fill("%(a)s%(a)s", {{"a", "x"}}), "xx");
    EXPECT_EQ(fill("keep %(other)s and %(", {{"a", "x"}}), "keep %(other)s and %(");
    EXPECT_EQ(fill("100% %s", {}), "100% %s");
}

TEST(LocateResource, PrefersTheWorkingDirectory) {
    klipsa::testing_support::temp_dir dir;
    char* before = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(locate_resource("po", true), "/usr/lib/xklipsa/po");
    klipsa::testing_support::write_file(dir.file("po"), "a regular file does not count");
    EXPECT_EQ(locate_resource("po", true), "/usr/lib/xklipsa/po");
    klipsa::testing_support::write_file(dir.file("xklipsa.glade"), "<glade-interface/>");
    EXPECT_EQ(locate_resource("xklipsa.glade", false), dir.file("xklipsa.glade"));
    ASSERT_EQ(chdir(before), 0);
    free(before);
}

// The catalogs staged beside the programs, found from that folder.
TEST(Translation, GermanCatalogFromTheWorkingDirectory) {
    char* before = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(KLIPSA_BIN_DIR), 0);
    setenv("LANG", "de_DE.UTF-8", 1);
    setenv("LANGUAGE", "de", 1);
    setup_translation();
    EXPECT_EQ(catalog_dir(), std::string(KLIPSA_BIN_DIR) + "/po");
    EXPECT_STREQ(_("No URL specified"), "Keine URL angegeben");
    EXPECT_EQ(fill(_("Trying to download %(url)s"), {{"url", "http://a/b"}}), "Versuche http://a/b herunterzuladen");
    EXPECT_STREQ(_("A text without an entry"), "A text without an entry");
    // The choice is made once; a later working directory changes nothing.
    ASSERT_EQ(chdir("/"), 0);
    setup_translation();
    EXPECT_EQ(catalog_dir(), std::string(KLIPSA_BIN_DIR) + "/po");
    EXPECT_STREQ(_("No URL specified"), "Keine URL angegeben");
    ASSERT_EQ(chdir(before), 0);
    free(before);
}
