/*
 * The user and group cache against real accounts that the suite creates:
 * copies, one platform look-up per key (misses included), records that
 * outlive the caches, made-up "#id" entries, group lists and membership.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "tests/unit/policy_sem/interpose.h"
#include "tests/unit/policy_sem/policy_fixture.h"
#include "plugins/keloers/lang/pwutil.h"

using namespace policy_test;
using interpose::count;

namespace
{

struct ids {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

ids lookup_user(const std::string &name)
{
    struct passwd *pw = getpwnam(name.c_str());
    if (pw == nullptr) throw std::runtime_error("no user " + name);
    return {name, pw->pw_uid, pw->pw_gid};
}

gid_t lookup_gid(const std::string &name)
{
    struct group *gr = getgrnam(name.c_str());
    if (gr == nullptr) throw std::runtime_error("no group " + name);
    return gr->gr_gid;
}

std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(toupper(c)); });
    return s;
}

class CacheTest : public ::testing::Test
{
  protected:
    /* kpg and KPG differ only in case; alice is in kpg, ALICE in KPG. */
    static void SetUpTestSuite()
    {
        acct = std::make_unique<accounts>();
        kpg = acct->group("kpg");
        KPG = acct->group("KPG");
        alice = lookup_user(acct->user("kpa", "", {kpg}));
        ALICE = lookup_user(acct->user("KPA", "", {KPG}));
        loner = lookup_user(acct->user("kpn", "", {}, ""));
        std::string doomed = acct->group("kpog", static_cast<gid_t>(61000 + getpid() % 4000));
        orphan = lookup_user(acct->user("kpo", doomed));
        acct->drop_group(doomed);
        kpg_gid = lookup_gid(kpg);
        KPG_gid = lookup_gid(KPG);
    }
    static void TearDownTestSuite() { acct.reset(); }

    void SetUp() override
    {
        kelo_setpwent();
        kelo_setgrent();
    }
    void TearDown() override
    {
        kelo_endpwent();
        kelo_endgrent();
    }

    static std::unique_ptr<accounts> acct;
    static std::string kpg, KPG;
    static ids alice, ALICE, loner, orphan;
    static gid_t kpg_gid, KPG_gid;
};

std::unique_ptr<accounts> CacheTest::acct;
std::string CacheTest::kpg, CacheTest::KPG;
ids CacheTest::alice, CacheTest::ALICE, CacheTest::loner, CacheTest::orphan;
gid_t CacheTest::kpg_gid, CacheTest::KPG_gid;

TEST_F(CacheTest, EachKeyReachesTheDatabaseOnce)
{
    const std::string by_name = alice.name, by_uid = std::to_string(alice.uid);
    int n0 = count("getpwnam", by_name), u0 = count("getpwuid", by_uid);

    struct passwd *a = kelo_getpwnam(alice.name.c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->pw_uid, alice.uid);
    EXPECT_EQ(a->pw_gid, alice.gid);
    EXPECT_STREQ(a->pw_name, alice.name.c_str());
    EXPECT_STREQ(a->pw_dir, "/nonexistent");
    EXPECT_STREQ(a->pw_shell, "/bin/sh");
    struct passwd *again = kelo_getpwnam(alice.name.c_str());
    EXPECT_EQ(again, a);

    /* Found by uid it is another entry, in the other tree. */
    struct passwd *u = kelo_getpwuid(alice.uid);
    ASSERT_NE(u, nullptr);
    EXPECT_NE(u, a);
    EXPECT_STREQ(u->pw_name, alice.name.c_str());
    kelo_getpwuid(alice.uid);

    EXPECT_EQ(count("getpwnam", by_name) - n0, 1);
    EXPECT_EQ(count("getpwuid", by_uid) - u0, 1);

    /* Names differing only in case are different users. */
    struct passwd *A = kelo_getpwnam(ALICE.name.c_str());
    ASSERT_NE(A, nullptr);
    EXPECT_EQ(A->pw_uid, ALICE.uid);
    EXPECT_NE(A->pw_uid, a->pw_uid);

    for (struct passwd *p : {a, again, u, u, A})
        pw_delref(p);
}

TEST_F(CacheTest, MissesAreCachedToo)
{
    const uid_t ghost = 3999999;
    const std::string gname = "kpnobody" + acct->tag();
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(kelo_getpwuid(ghost), nullptr);
        EXPECT_EQ(kelo_getpwnam(gname.c_str()), nullptr);
        EXPECT_EQ(kelo_getgrgid(ghost), nullptr);
        EXPECT_EQ(kelo_getgrnam(gname.c_str()), nullptr);
    }
    EXPECT_EQ(count("getpwuid", std::to_string(ghost)), 1);
    EXPECT_EQ(count("getpwnam", gname), 1);
    EXPECT_EQ(count("getgrgid", std::to_string(ghost)), 1);
    EXPECT_EQ(count("getgrnam", gname), 1);
}

TEST_F(CacheTest, EmptyShellBecomesBinSh)
{
    ASSERT_EQ(std::string(getpwnam(loner.name.c_str())->pw_shell), "");
    struct passwd *p = kelo_getpwnam(loner.name.c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->pw_shell, "/bin/sh");
    pw_delref(p);
}

TEST_F(CacheTest, HeldRecordOutlivesTheCacheAndTheCacheIgnoresChanges)
{
    struct passwd *p = kelo_getpwnam(alice.name.c_str());
    struct group *g = kelo_getgrnam(kpg.c_str());
    ASSERT_NE(p, nullptr);
    ASSERT_NE(g, nullptr);

    /* The database changes; the cache keeps answering what it saw. */
    ASSERT_EQ(run({"usermod", "-s", "/bin/false", alice.name}), 0);
    struct passwd *cached = kelo_getpwnam(alice.name.c_str());
    EXPECT_STREQ(cached->pw_shell, "/bin/sh");
    pw_delref(cached);

    kelo_endpwent();
    kelo_endgrent();
    /* Still whole after the trees are gone. */
    EXPECT_STREQ(p->pw_name, alice.name.c_str());
    EXPECT_STREQ(p->pw_shell, "/bin/sh");
    EXPECT_STREQ(g->gr_name, kpg.c_str());
    ASSERT_NE(g->gr_mem, nullptr);
    EXPECT_STREQ(g->gr_mem[0], alice.name.c_str());
    EXPECT_EQ(g->gr_mem[1], nullptr);
    pw_delref(p);
    gr_delref(g);

    kelo_setpwent();
    kelo_setgrent();
    struct passwd *fresh = kelo_getpwnam(alice.name.c_str());
    EXPECT_STREQ(fresh->pw_shell, "/bin/false");
    pw_delref(fresh);
    ASSERT_EQ(run({"usermod", "-s", "/bin/sh", alice.name}), 0);
}

TEST_F(CacheTest, CachedUnderTheNameAskedFor)
{
    const std::string other = "kpother" + acct->tag();
    interpose::pwnam_alias[other] = alice.name;
    struct passwd *p = kelo_getpwnam(other.c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->pw_name, alice.name.c_str());
    struct passwd *q = kelo_getpwnam(other.c_str());
    EXPECT_EQ(q, p);
    EXPECT_EQ(count("getpwnam", other), 1);
    interpose::pwnam_alias.erase(other);
    pw_delref(p);
    pw_delref(q);
}

TEST_F(CacheTest, MadeUpEntriesReplaceCachedOnes)
{
    struct passwd *f = kelo_fakepwnam("#1234", 55);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->pw_uid, 1234u);
    EXPECT_EQ(f->pw_gid, 55u);
    EXPECT_STREQ(f->pw_name, "#1234");
    EXPECT_STREQ(f->pw_passwd, "*");
    EXPECT_STREQ(f->pw_gecos, "");
    EXPECT_STREQ(f->pw_dir, "/");
    EXPECT_STREQ(f->pw_shell, "/bin/sh");
    struct passwd *byuid = kelo_getpwuid(1234);
    struct passwd *byname = kelo_getpwnam("#1234");
    ASSERT_NE(byuid, nullptr);
    EXPECT_STREQ(byuid->pw_name, "#1234");
    EXPECT_EQ(byname, f);
    EXPECT_EQ(count("getpwuid", "1234"), 0);
    EXPECT_EQ(count("getpwnam", "#1234"), 0);

    /* A real entry held by a caller survives being replaced. */
    struct passwd *held = kelo_getpwuid(alice.uid);
    std::string hash = "#" + std::to_string(alice.uid);
    struct passwd *fake = kelo_fakepwnam(hash.c_str(), 7);
    struct passwd *now = kelo_getpwuid(alice.uid);
    EXPECT_STREQ(now->pw_name, hash.c_str());
    EXPECT_EQ(now->pw_gid, 7u);
    EXPECT_STREQ(held->pw_name, alice.name.c_str());
    EXPECT_EQ(held->pw_gid, alice.gid);

    struct group *fg = kelo_fakegrnam("#4444");
    ASSERT_NE(fg, nullptr);
    EXPECT_EQ(fg->gr_gid, 4444u);
    EXPECT_STREQ(fg->gr_name, "#4444");
    EXPECT_EQ(fg->gr_passwd, nullptr);
    EXPECT_EQ(fg->gr_mem, nullptr);
    struct group *fgid = kelo_getgrgid(4444);
    ASSERT_NE(fgid, nullptr);
    EXPECT_STREQ(fgid->gr_name, "#4444");

    for (struct passwd *p : {f, byuid, byname, held, fake, now})
        pw_delref(p);
    gr_delref(fg);
    gr_delref(fgid);
}

/*
 * A made-up entry needs a real number: anything else would be read as 0,
 * or wrap into the id range, and stand for root; the all-ones id is what
 * the id calls take as "leave unchanged".
 */
accounts *kept_by_child;

TEST_F(CacheTest, MadeUpEntriesRefuseWhatIsNoId)
{
    /*
     * The fatal error exits the forked child, running its static
     * destructors: it must not take the suite's accounts with it.
     */
    auto keep_accounts = [] { kept_by_child = acct.release(); };
    for (const char *bad : {"#", "#abc", "#12x", "#-1", "#4294967295", "#4294967296", "# 5"}) {
        SCOPED_TRACE(bad);
        EXPECT_EXIT((keep_accounts(), kelo_fakepwnam(bad, 5)), testing::ExitedWithCode(1),
                    std::string(": ") + bad + ": invalid user ID\n");
        EXPECT_EXIT((keep_accounts(), kelo_fakegrnam(bad)), testing::ExitedWithCode(1),
                    std::string(": ") + bad + ": invalid group ID\n");
    }
    struct passwd *top = kelo_fakepwnam("#4294967294", 5);
    EXPECT_EQ(top->pw_uid, 4294967294u);
    struct passwd *minus2 = kelo_fakepwnam("#-2", 5);
    EXPECT_EQ(minus2->pw_uid, 4294967294u);
    struct group *gminus2 = kelo_fakegrnam("#-2");
    EXPECT_EQ(gminus2->gr_gid, 4294967294u);
    pw_delref(top);
    pw_delref(minus2);
    gr_delref(gminus2);
}

TEST_F(CacheTest, GroupListsHoldEveryIdAndTheNamesThatResolve)
{
    struct passwd *a = kelo_getpwnam(alice.name.c_str());
    struct group_list *gl = get_group_list(a);
    ASSERT_NE(gl, nullptr);
    EXPECT_EQ(gl->ngids, 2);
    EXPECT_EQ(gl->ngroups, 2);
    EXPECT_NE(std::find(gl->gids, gl->gids + gl->ngids, alice.gid), gl->gids + gl->ngids);
    EXPECT_NE(std::find(gl->gids, gl->gids + gl->ngids, kpg_gid), gl->gids + gl->ngids);
    bool named = false;
    for (int i = 0; i < gl->ngroups; i++)
        named = named || kpg == gl->groups[i];
    EXPECT_TRUE(named);
    struct group_list *again = get_group_list(a);
    EXPECT_EQ(again, gl);
    EXPECT_EQ(count("getgrouplist", alice.name), 1);

    /* Only the primary group; and a primary gid whose group is gone. */
    struct passwd *n = kelo_getpwnam(loner.name.c_str());
    struct group_list *nl = get_group_list(n);
    ASSERT_NE(nl, nullptr);
    EXPECT_EQ(nl->ngids, 1);
    EXPECT_EQ(nl->ngroups, 1);
    struct passwd *o = kelo_getpwnam(orphan.name.c_str());
    struct group_list *ol = get_group_list(o);
    ASSERT_NE(ol, nullptr);
    EXPECT_EQ(ol->ngids, 1);
    EXPECT_EQ(ol->ngroups, 0);
    EXPECT_EQ(ol->gids[0], orphan.gid);

    kelo_endgrent();
    /* The list, like any record, outlives its tree. */
    EXPECT_EQ(gl->gids[0], alice.gid);
    for (struct group_list *l : {gl, again, nl, ol})
        grlist_delref(l);
    for (struct passwd *p : {a, n, o})
        pw_delref(p);
}

TEST_F(CacheTest, Membership)
{
    struct row {
        const ids *user;
        std::string group;
        int expected;
    };
    const std::string hash_kpg = "#" + std::to_string(kpg_gid),
                      hash_KPG = "#" + std::to_string(KPG_gid);
    const std::string alice_primary = getgrgid(alice.gid)->gr_name;
    const std::string loner_primary = getgrgid(loner.gid)->gr_name;
    const row rows[] = {
        {&alice, kpg, 1},
        {&alice, KPG, 0}, /* exactly that group exists, and alice is not in it */
        {&ALICE, KPG, 1},
        {&ALICE, kpg, 0},
        {&alice, upper(alice_primary), 1}, /* no group is written that way: case is ignored */
        {&alice, alice_primary, 1},
        {&alice, hash_kpg, 1},
        {&alice, "#" + std::to_string(alice.gid), 1},
        {&alice, hash_KPG, 0},
        {&alice, "#" + std::to_string(kpg_gid + 4294967296ULL), 0}, /* no wrap into range */
        {&alice, "#" + std::to_string(alice.gid) + "x", 0},
        {&alice, "#", 0},
        {&loner, loner_primary, 1},
        {&loner, kpg, 0},
        {&orphan, "#" + std::to_string(orphan.gid), 1},
        {&orphan, kpg, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.user->name + " in " + r.group);
        struct passwd *p = kelo_getpwnam(r.user->name.c_str());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(user_in_group(p, r.group.c_str()), r.expected);
        pw_delref(p);
    }
}

/*
 * A group database that ignores case (a directory service, say) answers
 * for a name in capitals with the group as it is really spelt. That group
 * is no other group of exactly the name asked for, so case is ignored as
 * it is when the database finds nothing.
 */
TEST_F(CacheTest, DatabaseThatIgnoresCaseStillMatchesInAnyCase)
{
    const std::string primary = getgrgid(alice.gid)->gr_name;
    const std::string shouted = upper(primary);
    interpose::grnam_alias[shouted] = primary;
    struct passwd *a = kelo_getpwnam(alice.name.c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(user_in_group(a, shouted.c_str()), 1);
    interpose::grnam_alias.erase(shouted);
    pw_delref(a);
}

TEST_F(CacheTest, SuppliedGroupListWinsAndIsNotReplaced)
{
    struct passwd *n = kelo_getpwnam(loner.name.c_str());
    int before = count("getgrouplist", loner.name);
    gid_t supplied[] = {KPG_gid};
    set_group_list(loner.name.c_str(), supplied, 1);
    gid_t ignored[] = {kpg_gid};
    set_group_list(loner.name.c_str(), ignored, 1);

    EXPECT_EQ(user_in_group(n, KPG.c_str()), 1);
    EXPECT_EQ(user_in_group(n, kpg.c_str()), 0);
    /* The primary gid counts even though the supplied list lacks it. */
    EXPECT_EQ(user_in_group(n, ("#" + std::to_string(loner.gid)).c_str()), 1);
    EXPECT_EQ(count("getgrouplist", loner.name) - before, 0);
    pw_delref(n);
}

TEST_F(CacheTest, AUserInManyGroupsGetsEveryOne)
{
    /* More than a first guess at the room holds: the list is asked for again, with room. */
    interpose::many_groups[orphan.name] = 3000;
    struct passwd *o = kelo_getpwnam(orphan.name.c_str());
    struct group_list *gl = get_group_list(o);
    ASSERT_NE(gl, nullptr);
    ASSERT_EQ(gl->ngids, 3000);
    EXPECT_EQ(gl->gids[0], orphan.gid);
    EXPECT_EQ(gl->gids[2999], 72999u);
    EXPECT_EQ(user_in_group(o, "#72999"), 1);
    EXPECT_EQ(user_in_group(o, "#73000"), 0);
    interpose::many_groups.erase(orphan.name);
    grlist_delref(gl);
    pw_delref(o);
}

TEST_F(CacheTest, NoGroupsAtAllIsANegativeEntry)
{
    interpose::no_groups[orphan.name] = true;
    struct passwd *o = kelo_getpwnam(orphan.name.c_str());
    int before = count("getgrouplist", orphan.name);
    EXPECT_EQ(get_group_list(o), nullptr);
    EXPECT_EQ(user_in_group(o, ("#" + std::to_string(orphan.gid)).c_str()), 0);
    EXPECT_EQ(get_group_list(o), nullptr);
    EXPECT_EQ(count("getgrouplist", orphan.name) - before, 1);
    interpose::no_groups.erase(orphan.name);
    pw_delref(o);
}

} // namespace
