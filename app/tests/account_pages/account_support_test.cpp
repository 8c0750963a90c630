// The account pages' shared texts: every write failure and every sign-up
// field code in both languages, the service's language, and credentials
// from a failing secret store.

#include "app/ui/account/account_support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "qb_core/settings/credentials_store.hpp"
#include "qb_core/settings/secure_store.hpp"

namespace qb::app {
namespace {

// Both languages render the same text value, so each table row below checks one mapping and two
// translations.
const AppLocalizationsEn kEn;
const AppLocalizationsRo kRo;

// One failure with the exact sentence it must give in each language; `name` labels the row when a
// check fails.
struct FailureCase {
  const char* name;
  WriteFailure failure;
  const char* en;
  const char* ro;
};

// Groups of rows share a sentence on purpose: a server error with status 503 reads like a refusal
// with "service_unavailable", and a refusal with an unlisted or empty code gets the general text.
// So do invalid fields, even with "mail_taken", which has a sentence of its own only as a field's
// error.
TEST(WriteFailureText, EachResultInBothLanguages) {
  const FailureCase cases[] = {
      {"rate limit, an hour", WriteRateLimited{std::chrono::seconds(3600), std::nullopt},
       "Too many attempts. Try again in an hour.", "Prea multe încercări. Încearcă din nou peste o oră."},
      // Whatever retry time the answer gives, the text says an hour.
      {"rate limit, 5 s", WriteRateLimited{std::chrono::seconds(5), "day"},
       "Too many attempts. Try again in an hour.", "Prea multe încercări. Încearcă din nou peste o oră."},
      {"rate limit, none", WriteRateLimited{}, "Too many attempts. Try again in an hour.",
       "Prea multe încercări. Încearcă din nou peste o oră."},
      {"unreachable", WriteUnreachable{AccountFailure{FailureKind::timeout, "t"}},
       "Cannot reach Quillbarrow. Check your internet connection.",
       "Quillbarrow nu poate fi contactat. Verifică conexiunea la internet."},
      {"server error", WriteServerError{503, std::nullopt},
       "The service is temporarily unavailable. Try again later.",
       "Serviciul este temporar indisponibil. Încearcă din nou mai târziu."},
      {"refused, unavailable", WriteRefused{"service_unavailable", {}, {}, {}},
       "The service is temporarily unavailable. Try again later.",
       "Serviciul este temporar indisponibil. Încearcă din nou mai târziu."},
      {"refused, credentials", WriteRefused{"invalid_credentials", {}, {}, {}}, "Wrong username or password.",
       "Utilizator sau parolă greșită."},
      {"refused, unlisted", WriteRefused{"banned_forever", "msg", {}, {}},
       "Something went wrong on our side. Try again later.",
       "A apărut o eroare la noi. Încearcă din nou mai târziu."},
      {"refused, empty code", WriteRefused{"", {}, {}, {}},
       "Something went wrong on our side. Try again later.",
       "A apărut o eroare la noi. Încearcă din nou mai târziu."},
      // Codes compare exactly: another case is another code.
      {"refused, capitals", WriteRefused{"INVALID_CREDENTIALS", {}, {}, {}},
       "Something went wrong on our side. Try again later.",
       "A apărut o eroare la noi. Încearcă din nou mai târziu."},
      {"invalid fields", WriteInvalid{{{"mail", "mail_taken"}}},
       "Something went wrong on our side. Try again later.",
       "A apărut o eroare la noi. Încearcă din nou mai târziu."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kEn.text(writeFailureText(c.failure)), c.en);
    EXPECT_EQ(kRo.text(writeFailureText(c.failure)), c.ro);
  }
}

// A success gives no failure at all, so a caller can tell by the empty optional that there is
// nothing to show.
TEST(WriteFailureText, SuccessIsNoFailure) {
  EXPECT_FALSE(writeFailureOf(WriteResult<WriteNothing>(WriteOk<WriteNothing>{})).has_value());
  EXPECT_TRUE(writeFailureOf(WriteResult<WriteNothing>(WriteServerError{500, {}})).has_value());
}

// The last four rows are codes outside the list and fall back to "Check this field.". A trailing
// space or a capital is enough to miss, because codes are neither trimmed nor folded.
TEST(RegisterFieldErrorText, EachCodeInBothLanguages) {
  const struct {
    const char* code;
    const char* en;
    const char* ro;
  } cases[] = {
      {"mail_taken", "This e-mail already has an account. Log in or recover the password.",
       "Acest e-mail are deja un cont. Autentifică-te sau recuperează parola."},
      {"mail_invalid", "Enter a valid e-mail address.", "Introdu o adresă de e-mail validă."},
      {"username_taken", "This username is taken. Choose another one.",
       "Acest nume de utilizator este folosit. Alege altul."},
      {"username_invalid", "Use 3–32 letters, digits, dots, dashes or underscores.",
       "Folosește 3–32 litere, cifre, puncte, cratime sau underscore."},
      {"password_too_short", "The password needs at least 8 characters.",
       "Parola trebuie să aibă cel puțin 8 caractere."},
      {"terms_required", "Accept the terms to create the account.", "Acceptă termenii ca să creezi contul."},
      {"mail_taken ", "Check this field.", "Verifică acest câmp."},
      {"Mail_Taken", "Check this field.", "Verifică acest câmp."},
      {"", "Check this field.", "Verifică acest câmp."},
      {"{\"nested\":1}", "Check this field.", "Verifică acest câmp."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(kEn.text(registerFieldErrorText(c.code)), c.en);
    EXPECT_EQ(kRo.text(registerFieldErrorText(c.code)), c.ro);
  }
}

// Takes either the localisation object or a locale name. Unlike the site pages' addresses, which
// need exactly "ro", a region and an encoding may follow here: "ro_RO.UTF-8" gives "ro". The old
// code "mo" counts as Romanian too, and anything else, even an empty name, gives "en".
TEST(ServerLang, RomanianOnlyForRomanian) {
  EXPECT_EQ(serverLang(kRo), "ro");
  EXPECT_EQ(serverLang(kEn), "en");
  EXPECT_EQ(serverLang("mo"), "ro");
  EXPECT_EQ(serverLang("ro_RO.UTF-8"), "ro");
  EXPECT_EQ(serverLang("de"), "en");
  EXPECT_EQ(serverLang(""), "en");
}

TEST(TrimmedText, BlanksOffBothEndsOnly) {
  EXPECT_EQ(trimmedText("  ana@example.com \t"), "ana@example.com");
  // A no-break space and an ideographic space, each several bytes long in UTF-8, so trimming must
  // go by characters and not by bytes. The plain space inside "ana b" stays.
  EXPECT_EQ(trimmedText("\u00a0ana b\u3000"), "ana b");
  // Text of blanks alone ends up empty, with both ends meeting in the middle.
  EXPECT_EQ(trimmedText("   "), "");
}

// A secret store that fails on every access, as a locked keyring might.
class ThrowingStore final : public SecureStore {
 public:
  std::optional<std::string> read(std::string_view) override { throw std::runtime_error("locked"); }
  void write(std::string_view, std::string_view) override { throw std::runtime_error("locked"); }
  void remove(std::string_view) override { throw std::runtime_error("locked"); }
};

// Covers the three outcomes: nothing saved yet, a saved pair, and a store that throws.
TEST(LoadCredentials, StoredPairOrNoneOnAFailingStore) {
  MemorySecureStore memory;
  CredentialsStore stored(memory);
  // An empty store gives no credentials; the same object then finds the pair once it is saved.
  EXPECT_FALSE(loadCredentials(stored).has_value());
  stored.save({"ana", "pw"});
  // Stops the test when there is no pair, as the next line dereferences the result.
  ASSERT_TRUE(loadCredentials(stored).has_value());
  EXPECT_EQ(loadCredentials(stored)->username, "ana");

  ThrowingStore broken;
  CredentialsStore failing(broken);
  // The store's exception must not get out of loadCredentials. The caller sees the same empty
  // result as for a login that was never saved, so it cannot tell the two apart.
  EXPECT_FALSE(loadCredentials(failing).has_value());
}

}  // namespace
}  // namespace qb::app
