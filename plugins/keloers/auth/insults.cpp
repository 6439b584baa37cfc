/*
 * Insults, gently. Translated through the plugin's catalogue like every
 * other message.
 */
#include "plugins/keloers/auth/insults.h"

#include <sys/random.h>

#include <iterator>

#include "common/gettext.h"

namespace
{

// N_() only marks a text for the catalogue; insult() looks up the translation at each call, which
// a constant array could not do.
constexpr const char *insults[] = {
    N_("That was not it. Your keyboard looks disappointed."),
    N_("Close. In the way that Tuesday is close to Saturday."),
    N_("The password fairy did not recognise that one."),
    N_("Were you typing with your elbows?"),
    N_("Wrong. Even the cat could see that."),
    N_("I have seen better guesses from a random number generator."),
    N_("No. And typing it louder will not help."),
    N_("That password belongs to somebody else, or to nobody at all."),
    N_("Your fingers and your memory should talk more often."),
    N_("Bold choice. Also incorrect."),
};

} // namespace

size_t insult_count(void)
{
    return std::size(insults);
}

const char *insult(size_t n)
{
    // The modulo makes every n valid: with ten entries, 23 gives index 3.
    return _(insults[n % std::size(insults)]);
}

const char *random_insult(void)
{
    unsigned int r = 0;
    // GRND_NONBLOCK makes the call fail rather than wait for the kernel's random pool; a failure
    // or short read falls back to the first insult.
    if (getrandom(&r, sizeof(r), GRND_NONBLOCK) != sizeof(r)) r = 0;
    return insult(r);
}
