/*
 * Holds the app's texts in one constant table and makes a wrong key a build error instead of an
 * empty label. A string literal given where a TextKey is expected is looked up by findTextRow
 * while compiling, and only the row's index remains in the program. At run time row() is a plain
 * array access, and the caller takes the English or the Romanian column from it. The table is the
 * only data the lookup uses and it never changes. A new text needs a row with both languages and a
 * key that no other row has; the lookup then finds it without any other change.
 */
#pragma once

// Every text the app shows, in English and Romanian: one row per key. Each
// screen adds the rows of its own texts here; a name in braces ({detail})
// marks a value put in at that place.

#include <cstddef>
#include <iterator>
#include <string_view>

// The login page's tagline, a build setting; neutral by default.
#ifndef QB_LOGIN_TAGLINE_EN
#define QB_LOGIN_TAGLINE_EN "Secure, fast VPN"
#endif
#ifndef QB_LOGIN_TAGLINE_RO
// Used only when the build does not define the macro; the two taglines are guarded one by one, so
// a build that sets only the English one keeps this Romanian text. A replacement has to be a
// string literal, because it is pasted into the loginTagline row. It must also be the same in
// every source of the program: the table is an inline variable in a header, and C++ requires all
// its definitions to be identical, so a define given to only some of the sources breaks that rule
// without a message.
#define QB_LOGIN_TAGLINE_RO "VPN sigur și rapid"
#endif

namespace qb::app {

// One row of the table. It owns no characters: the views point to string literals, which last for
// the whole run, so a view taken from a row can be kept. Rows are filled by position, in the order
// key, English, Romanian, and the compiler cannot tell the three apart: swapped languages still
// compile. A row with only two strings compiles as well and leaves the Romanian text empty. That
// is also what a forgotten comma between two texts does, since C++ joins neighbouring literals
// into one.
struct TextRow {
  // The name the code asks by; it is compared whole and case matters. It is independent of the
  // texts, so a wording can change without touching the code that uses it, while renaming a key
  // stops the build at each place that still asks for the old name. Several keys may have the same
  // texts, as "disconnect" and "connectLabelDisconnect" do, and each can then be reworded by
  // itself.
  std::string_view key;
  // The text AppLocalizationsEn returns. In the rows that come as One, Few and Other, the English
  // Few text repeats the Other text, because an English count is never in the few category; the
  // row exists for Romanian. The One text may spell out the number, as "1 connection" does, since
  // only a count of exactly 1 selects that category in either language.
  std::string_view en;
  // The text AppLocalizationsRo returns. Its placeholders need the same names as the English ones,
  // since one call to format serves both languages; nothing checks this while compiling, and a
  // differing name would stay on the screen in its braces. The Few and Other forms differ by "de":
  // 7 is few and takes "{n} zile", while 30 is other and takes "{n} de zile". When a word is the
  // same in both languages, as "Server" is, it is still written out here, because there is no
  // fallback to English.
  std::string_view ro;
};

inline constexpr TextRow kAppTexts[] = {
    // The tray menu.
    {"openApp", "Open Quillbarrow VPN", "Deschide Quillbarrow VPN"},
    {"quickPanel", "Quick panel", "Panou rapid"},
    {"disconnect", "Disconnect", "Deconectează"},
    {"connect", "Connect", "Conectează"},
    {"logInToConnect", "Log in to connect", "Autentifică-te pentru a te conecta"},
    {"trayServer", "Server", "Server"},
    {"serverAutomaticBest", "Automatic (best available)", "Automat (cea mai bună variantă)"},
    {"quit", "Quit", "Ieșire"},
    // The main screen: its top bar, the update notice, the found proxy's
    // message and the restricted-mode dialog's cancel button.
    {"mainSettingsTooltip", "Settings", "Setări"},
    {"updateAvailableText", "A new version is available.", "Este disponibilă o versiune nouă."},
    {"updateButtonLabel", "Update", "Actualizează"},
    {"proxyDetectedSnack", "Network proxy detected: {proxy} — used on this network",
     "Proxy de rețea detectat: {proxy} — folosit în această rețea"},
    {"restrictedCancelLabel", "Cancel", "Anulează"},
    // The window's notice after a settings change that could not be written.
    {"settingsNotSavedSnack",
     "The setting could not be saved. It applies until you quit the app, but it will not survive a restart.",
     "Setarea nu a putut fi salvată. Se aplică până închizi aplicația, dar nu va rămâne după o repornire."},
    // The main buttons of the login and the main screen.
    {"loginSubmit", "Log in", "Autentificare"},
    {"connectLabelConnect", "Connect", "Conectează"},
    // The connect button, the connected-for line, the speed card and the
    // account panel and banner of the main screen.
    {"connectLabelInternetBlocked", "Internet blocked", "Internet blocat"},
    {"connectLabelReconnect", "Reconnect", "Reconectează"},
    {"connectLabelDisconnect", "Disconnect", "Deconectează"},
    {"connectedForPrefix", "Connected for ", "Conectat de "},
    {"speedDownload", "Download", "Descărcare"},
    {"speedUpload", "Upload", "Încărcare"},
    {"speedAverage", "Average", "Medie"},
    {"speedMax", "Max", "Maxim"},
    {"speedChartLabel", "Download {down}, upload {up}", "Descărcare {down}, încărcare {up}"},
    {"speedCaptionWindow", "Speed, last 60 seconds", "Viteză, ultimele 60 de secunde"},
    {"speedConnectionsOne", "1 connection", "1 conexiune"},
    {"speedConnectionsFew", "{count} connections", "{count} conexiuni"},
    {"speedConnectionsOther", "{count} connections", "{count} de conexiuni"},
    {"accountActive", "Active", "Activ"},
    {"accountExpiresSoon", "Expires soon", "Expiră curând"},
    {"accountExpired", "Expired", "Expirat"},
    {"accountInactive", "Inactive", "Inactiv"},
    {"accountUnknown", "Unknown", "Necunoscut"},
    {"accountValidUntil", "Valid until ", "Valabil până la "},
    {"accountLastChecked", "Last checked ", "Verificat ultima dată "},
    {"accountDevicesSuffix", " devices", " dispozitive"},
    {"accountNotActive", "Your account is not active.", "Contul tău nu este activ."},
    {"accountPanelLabel", "Subscription {plan}, {status}", "Abonament {plan}, {status}"},
    // The login page and the proxy sheet (the tagline is a build setting:
    // QB_LOGIN_TAGLINE_EN and QB_LOGIN_TAGLINE_RO).
    {"loginTagline", QB_LOGIN_TAGLINE_EN, QB_LOGIN_TAGLINE_RO},
    {"loginUsername", "Username", "Utilizator"},
    {"loginPassword", "Password", "Parolă"},
    {"loginShowPassword", "Show password", "Arată parola"},
    {"loginCreateAccount", "Create an account", "Creează un cont"},
    {"loginForgotPassword", "Forgot password?", "Ai uitat parola?"},
    {"privacyPolicy", "Privacy policy", "Politica de confidențialitate"},
    {"errorWrongCredentials", "Wrong username or password.", "Utilizator sau parolă greșită."},
    {"errorProxyRefused", "The proxy refused the connection. Check the proxy settings.",
     "Proxy-ul a refuzat conexiunea. Verifică setările proxy."},
    {"loginUnreachable", "Cannot reach Quillbarrow. Check your internet connection.",
     "Quillbarrow nu poate fi contactat. Verifică conexiunea la internet."},
    {"loginWithoutProxy", "Logged in without the proxy. {detail}", "Te-ai autentificat fără proxy. {detail}"},
    {"noteProxyUnreachableServers", "The servers could not be reached through the proxy.",
     "Serverele nu au putut fi accesate prin proxy."},
    {"proxyAuthRejected", "The proxy rejected the username or password.",
     "Proxy-ul a respins utilizatorul sau parola."},
    {"proxyNoInternet", "The proxy answers but has no internet access.",
     "Proxy-ul răspunde, dar nu are acces la internet."},
    {"proxyNoAnswer", "The proxy does not answer. Check the address and port.",
     "Proxy-ul nu răspunde. Verifică adresa și portul."},
    {"proxySettingsTitle", "Proxy settings", "Setări proxy"},
    {"proxyOnlyIfNeeded", "Only needed if your network requires an HTTP proxy.",
     "Necesar doar dacă rețeaua ta cere un proxy HTTP."},
    {"proxyHostLabel", "Proxy (host:port)", "Proxy (host:port)"},
    {"proxyUserLabel", "Proxy username (optional)", "Utilizator proxy (opțional)"},
    {"proxyPasswordLabel", "Proxy password (optional)", "Parolă proxy (opțional)"},
    {"proxySave", "Save", "Salvează"},
    {"proxyChecking", "Checking the proxy…", "Se verifică proxy-ul…"},
    {"proxyFormatError", "Use the format host:port", "Folosește formatul host:port"},
    // The live session's lane notes in the status block.
    {"laneNoteUdpNotStarted",
     "UDP acceleration was asked for and did not start. The connection runs without it.",
     "Accelerarea UDP a fost cerută și nu a pornit. Conexiunea merge fără ea."},
    {"laneNoteUdpUnsupported", "UDP acceleration is not supported on this connection type in this version.",
     "Accelerarea UDP nu este suportată pe acest tip de conexiune în această versiune."},
    {"laneNoteCompression", "Compression costs speed on this connection.",
     "Compresia încetinește această conexiune."},
    {"laneNoteHalfBelowFour", "Half duplex with fewer than 4 connections, as set. Automatic would use 4.",
     "Half duplex cu mai puțin de 4 conexiuni, cum ai setat. Automaticul ar folosi 4."},
    // The status block: state lines, failures, notes and the restricted-mode
    // question (the proxy check texts and errorWrongCredentials,
    // errorProxyRefused, noteProxyUnreachableServers are above).
    {"statusNotProtected", "Not protected", "Neprotejat"},
    {"statusConnecting", "Connecting…", "Se conectează…"},
    {"statusProtected", "Protected", "Protejat"},
    {"statusReconnecting", "Reconnecting…", "Se reconectează…"},
    {"statusDisconnecting", "Disconnecting…", "Se deconectează…"},
    {"statusTapToConnect", "Tap to connect", "Apasă pentru conectare"},
    {"statusLogInToConnect", "Log in to connect", "Autentifică-te pentru a te conecta"},
    {"statusChooseForced", "Choose whether to try a forced connection.",
     "Alege dacă încerc conectarea forțată."},
    {"statusNetworkChangedDetail",
     "The network changed and the VPN cannot come back by itself. Tap to reconnect.",
     "Rețeaua s-a schimbat și VPN-ul nu poate reveni singur. Atinge pentru reconectare."},
    {"storeInternetBlocked", "Internet blocked", "Internet blocat"},
    {"statusDisconnectAction", "Disconnect", "Deconectează"},
    {"statusTurnOffBlock", "Turn off the block", "Dezactivează blocarea"},
    {"statusTryAgainLabel", "Try again", "Încearcă din nou"},
    {"statusCouldNotConnect", "Could not connect", "Nu m-am putut conecta"},
    {"statusSignInRefused", "Sign-in refused", "Autentificare refuzată"},
    {"statusProxyNotWorking", "Proxy not working", "Proxy-ul nu funcționează"},
    {"statusConnectionLimit", "Connection limit reached", "Limită de conexiuni atinsă"},
    {"statusServerFull", "Server full", "Server plin"},
    {"statusAccessDenied", "Access denied", "Acces refuzat"},
    {"statusDisconnectedRemotely", "Disconnected remotely", "Deconectat de la distanță"},
    {"statusComponentOutdated", "VPN component outdated or damaged",
     "Componenta VPN este veche sau deteriorată"},
    {"statusFirewallOff", "Windows Firewall is off", "Windows Firewall este oprit"},
    {"errorComponentFailedToStart",
     "The VPN component failed to start. If another copy of the app is installed, remove it and reopen.",
     "Componenta VPN nu a putut porni. Dacă este instalată o altă copie a aplicației, elimin-o și redeschide "
     "aplicația."},
    {"errorWrongCredentialsLogOut",
     "Wrong username or password. Choose Log out in Settings, then log in again.",
     "Utilizator sau parolă greșită. Alege Deconectare cont din Setări, apoi autentifică-te din nou."},
    {"errorAllConnectionsInUse",
     "All connections are in use. Disconnect a device or choose a larger subscription.",
     "Toate conexiunile sunt ocupate. Deconectează un dispozitiv sau alege un abonament mai mare."},
    {"errorServerFull", "The server is full. Retrying…", "Serverul este plin. Reîncerc…"},
    {"errorAccessDenied", "Access was temporarily denied for this device. Try again in a few minutes.",
     "Accesul a fost refuzat temporar pentru acest dispozitiv. Încearcă din nou în câteva minute."},
    {"errorDisconnectedRemotely",
     "Disconnected from the website or by an administrator. Press Connect to reconnect.",
     "Deconectat de pe site sau de un administrator. Apasă Conectează pentru reconectare."},
    {"errorCaptivePortal", "This network asks you to sign in. Open a web page, sign in, then connect.",
     "Rețeaua cere autentificare. Deschide o pagină web, autentifică-te, apoi conectează-te."},
    {"errorComponentCannotVerify",
     "The VPN component cannot verify the server. Reinstall or update Quillbarrow.",
     "Componenta VPN nu poate verifica serverul. Reinstalează sau actualizează Quillbarrow."},
    {"errorComponentUnprotected", "The VPN component will not connect. Reinstall or update Quillbarrow.",
     "Componenta VPN nu se conectează. Reinstalează sau actualizează Quillbarrow."},
    {"errorFirewallOff", "The kill switch and WSS CDN need Windows Firewall. Turn it on, then connect.",
     "Kill switch-ul și WSS CDN au nevoie de Windows Firewall. Pornește-l, apoi conectează-te."},
    {"errorBrokenInstall", "The app's security files are missing or damaged. Reinstall Quillbarrow.",
     "Fișierele de securitate ale aplicației lipsesc sau sunt deteriorate. Reinstalează Quillbarrow."},
    {"errorNoServerReachable", "No Quillbarrow server is reachable. Check your internet connection.",
     "Niciun server Quillbarrow nu răspunde. Verifică conexiunea la internet."},
    {"errorVpnCouldNotStart", "The VPN could not start. Try again.",
     "VPN-ul nu a putut porni. Încearcă din nou."},
    {"errorNoInternet", "No internet connection detected. The account could not be verified.",
     "Nu s-a detectat conexiune la internet. Contul nu a putut fi verificat."},
    {"errorRestrictedFailed",
     "No server answered on any port or transport. Check the network or try another one.",
     "Niciun server nu a răspuns pe niciun port sau transport. Verifică rețeaua sau încearcă alta."},
    {"errorNoTransport",
     "None of the transports you chose works here. Change them in Settings > Performance.",
     "Niciun transport ales nu merge aici. Schimbă-le din Setări > Performanță."},
    {"errorRestrictedCertificate",
     "Something on this network intercepts secure connections. Try another network.",
     "Ceva din această rețea interceptează conexiunile securizate. Încearcă altă rețea."},
    {"errorEngineIncompatible",
     "The app and its VPN service do not match. Update Quillbarrow, then try again.",
     "Aplicația și serviciul VPN nu se potrivesc. Actualizează Quillbarrow, apoi încearcă din nou."},
    {"noteKillSwitchHeld", "Internet blocked by the kill switch", "Internet blocat de kill switch"},
    {"noteKillSwitchHeldDetail",
     "Internet stays blocked (kill switch) until the VPN is back or you turn off the block. To change "
     "server, turn "
     "off the block first.",
     "Internetul rămâne blocat (kill switch) până revine VPN-ul sau dezactivezi blocarea. Pentru alt server, "
     "dezactivează întâi blocarea."},
    {"noteInternetBlockedUntilBack", "Internet is blocked until the VPN is back.",
     "Internetul este blocat până revine VPN-ul."},
    {"noteProxyBypassed", "Direct connection: the proxy is not working",
     "Conexiune directă: proxy-ul nu funcționează"},
    {"noteKillSwitchForced", "Kill switch turned on automatically for WSS CDN",
     "Kill switch pornit automat pentru WSS CDN"},
    {"restrictedTitleText", "Restricted mode", "Mod restricționat"},
    {"restrictedTitleCaptive", "Sign-in page on this network", "Pagină de autentificare în rețea"},
    {"restrictedQuestionCaptive",
     "This network asks you to sign in first. Open a web page, sign in, then connect again. Or I can try a "
     "forced "
     "connection anyway (restricted mode) on the paths portals often leave open: DNS, ICMP and ports 53, 443 "
     "and 80.",
     "Această rețea cere autentificare. Deschide o pagină web, autentifică-te, apoi conectează-te din nou. "
     "Sau pot "
     "încerca totuși o conectare forțată (mod restricționat) pe căile pe care portalurile le lasă adesea "
     "deschise: "
     "DNS, ICMP și porturile 53, 443 și 80."},
    {"restrictedQuestionNoInternet",
     "There seems to be no internet connection and I could not verify the sign-in and the account status. Do "
     "you "
     "want me to try a forced connection anyway? I will try all available servers and ports.",
     "Nu pare să existe conexiune la internet și nu am putut verifica autentificarea și starea contului. "
     "Vrei să "
     "încerc totuși conectarea forțată? Voi încerca toate serverele și porturile disponibile."},
    {"restrictedQuestionNoInternetProxy",
     "There seems to be no internet connection through the proxy {proxy} and I could not verify the sign-in "
     "and the "
     "account status. Do you want me to try a forced connection anyway, through the proxy? I will try all "
     "available "
     "servers and ports.",
     "Nu pare să existe conexiune la internet prin proxy-ul {proxy} și nu am putut verifica autentificarea "
     "și starea "
     "contului. Vrei să încerc totuși conectarea forțată, prin proxy? Voi încerca toate serverele și "
     "porturile "
     "disponibile."},
    {"restrictedQuestionBlocked",
     "The internet works, but the Quillbarrow servers cannot be reached the usual way; this network seems to "
     "block "
     "them. Do you want me to try a forced connection? I will try every server, port and transport available "
     "(UDP, "
     "DNS).",
     "Internetul funcționează, dar serverele Quillbarrow nu pot fi accesate normal; rețeaua pare să le "
     "blocheze. "
     "Vrei să încerc conectarea forțată? Voi încerca toate serverele, porturile și metodele disponibile "
     "(UDP, DNS)."},
    {"restrictedConfirmForce", "Force connect", "Încearcă forțat"},
    {"restrictedConfirmCaptive", "Try anyway without signing in to the portal",
     "Încearcă totuși fără autentificare în portal"},
    {"restrictedTryingCdn", "Trying WSS CDN…", "Încerc WSS CDN…"},
    {"restrictedTryingOnPort", "Trying {server} on port {port}…", "Încerc {server} pe portul {port}…"},
    {"restrictedTryingRoute", "Trying a route for restricted networks…",
     "Încerc o rută pentru rețele restricționate…"},
    {"laneLabelPort", " · port ", " · portul "},
    // The account pages: sign-up, password recovery and what they share.
    {"registerPageTitle", "Create an account", "Creează un cont"},
    {"registerAccountStepTitle", "Your account", "Contul tău"},
    {"registerDoneStepTitle", "Your account is ready", "Contul tău este gata"},
    {"registerIntro", "You use this account to sign in to the VPN app and to your account page.",
     "Cu acest cont te conectezi în aplicația VPN și în contul tău de client."},
    {"registerEmailLabel", "E-mail", "E-mail"},
    {"registerUsernameLabel", "Username", "Utilizator"},
    {"registerUsernameHelp", "3–32 characters: letters, digits, dot, dash, underscore",
     "3–32 caractere: litere, cifre, punct, cratimă, underscore"},
    {"registerPasswordLabel", "Password", "Parolă"},
    {"registerPasswordHelp", "At least 8 characters", "Cel puțin 8 caractere"},
    {"accountShowPassword", "Show password", "Arată parola"},
    {"registerReferralTitle", "Did someone recommend us?", "Te-a recomandat cineva?"},
    {"registerReferralLabel", "Their username (optional)",
     "Username-ul celui care te-a recomandat (opțional)"},
    {"registerTermsLabel", "I have read and accept the Terms and conditions",
     "Am citit și accept Termenii și condițiile"},
    {"registerNewsletterLabel", "Want us to keep you posted on news and offers? (at most one e-mail a month)",
     "Vrei să te ținem la curent cu noutăți și promoții? (cel mult un e-mail pe lună)"},
    {"registerSubmitLabel", "Create account", "Creează contul"},
    {"registerCreatedLine", "The account was created. Log in.", "Contul a fost creat. Autentifică-te."},
    {"accountBackToLogin", "Back to log in", "Înapoi la autentificare"},
    {"registerDoneLine", "We sent you a confirmation e-mail. You are logged in as {name}.",
     "Ți-am trimis un e-mail de confirmare. Ești autentificat ca {name}."},
    {"registerStart", "Start", "Începe"},
    {"recoverPageTitle", "Recover password", "Recuperează parola"},
    {"recoverIntro", "We will e-mail you a link to set a new password.",
     "Îți trimitem pe e-mail un link pentru o parolă nouă."},
    {"recoverIdentLabel", "E-mail or username", "E-mail sau nume de utilizator"},
    {"recoverSendLabel", "Send the link", "Trimite linkul"},
    {"recoverSentLine",
     "If an account matches, we sent an e-mail with the next steps. Check the spam folder too.",
     "Dacă există un cont potrivit, ți-am trimis un e-mail cu pașii următori. Verifică și folderul spam."},
    {"writeFailureRateLimited", "Too many attempts. Try again in an hour.",
     "Prea multe încercări. Încearcă din nou peste o oră."},
    {"writeFailureUnreachable", "Cannot reach Quillbarrow. Check your internet connection.",
     "Quillbarrow nu poate fi contactat. Verifică conexiunea la internet."},
    {"writeFailureUnavailable", "The service is temporarily unavailable. Try again later.",
     "Serviciul este temporar indisponibil. Încearcă din nou mai târziu."},
    {"writeFailureCredentials", "Wrong username or password.", "Utilizator sau parolă greșită."},
    {"writeFailureOther", "Something went wrong on our side. Try again later.",
     "A apărut o eroare la noi. Încearcă din nou mai târziu."},
    {"fieldErrorMailTaken", "This e-mail already has an account. Log in or recover the password.",
     "Acest e-mail are deja un cont. Autentifică-te sau recuperează parola."},
    {"fieldErrorMailInvalid", "Enter a valid e-mail address.", "Introdu o adresă de e-mail validă."},
    {"fieldErrorUsernameTaken", "This username is taken. Choose another one.",
     "Acest nume de utilizator este folosit. Alege altul."},
    {"fieldErrorUsernameInvalid", "Use 3–32 letters, digits, dots, dashes or underscores.",
     "Folosește 3–32 litere, cifre, puncte, cratime sau underscore."},
    {"fieldErrorPasswordTooShort", "The password needs at least 8 characters.",
     "Parola trebuie să aibă cel puțin 8 caractere."},
    {"fieldErrorTermsRequired", "Accept the terms to create the account.",
     "Acceptă termenii ca să creezi contul."},
    {"fieldErrorOther", "Check this field.", "Verifică acest câmp."},
    {"legalTerms", "Terms and conditions", "Termeni și condiții"},
    {"legalPrivacy", "Privacy policy", "Politica de confidențialitate"},
    // The widget kit: the integer field, the sign-up dial, the busy spinner.
    {"intFieldNotAvailable", "Not available on this device yet.",
     "Încă nu este disponibil pe acest dispozitiv."},
    {"intFieldAllowed", "Allowed: {min}–{max}", "Permis: {min}–{max}"},
    {"onbDialLabel", "Sign-up progress", "Progres înregistrare"},
    {"busyWorking", "Working…", "Se procesează…"},
    // The tray popover's panel.
    {"popoverOpenAppLabel", "Open Quillbarrow VPN", "Deschide Quillbarrow VPN"},
    {"serverSwitchAuto", "Auto", "Auto"},
    {"serverSwitchFirst", "Romania 1", "Romania 1"},
    {"serverSwitchSecond", "Romania 2", "Romania 2"},
    // The diagnostics page: the texts its page, its cards and its line
    // formatters share (app/ui/diagnostics/diag_format.hpp).
    {"throughTunnel", "Through the tunnel: {mtu}-byte packets reached the server",
     "Prin tunel: pachetele de {mtu} octeți au ajuns la server"},
    {"notThroughTunnel", "Packet size through the tunnel could not be measured",
     "Mărimea pachetelor prin tunel nu a putut fi măsurată"},
    {"diagPathMtu", "Path to the server (outside the tunnel): {n}-byte packets pass",
     "Drumul până la server (în afara tunelului): trec pachete de {n} octeți"},
    {"diagErrors", "Errors: {list}", "Erori: {list}"},
    {"viaProxyLabel", "via proxy", "prin proxy"},
    {"diagSizesNegotiated",
     "Packet size agreed with the server: yes · tunnel {tun} · sending {eUp} · checks {searches} · losses "
     "found {blackHoles}",
     "Mărimea pachetelor stabilită cu serverul: da · tunel {tun} · trimitere {eUp} · verificări {searches} · "
     "pierderi găsite {blackHoles}"},
    {"diagSizesTunAboveEup", "tunnel larger than the sending size",
     "tunelul e mai mare decât mărimea de trimitere"},
    {"diagSizesLegacy", "Packet size agreed with the server: no (the server does not offer it)",
     "Mărimea pachetelor stabilită cu serverul: nu (serverul nu oferă asta)"},
    {"diagSizesRefused", "Packet size agreed with the server: no (the server's answer could not be used)",
     "Mărimea pachetelor stabilită cu serverul: nu (răspunsul serverului nu a putut fi folosit)"},
    {"diagSizesNotAsked", "Packet size agreed with the server: no (not requested)",
     "Mărimea pachetelor stabilită cu serverul: nu (nu a fost cerută)"},
    {"udpNoteNotEnabled",
     "UDP acceleration: off. Automatic starts without it, and comparing it is not switched on in this "
     "version.",
     "Accelerare UDP: oprită. Modul automat pornește fără ea, iar compararea ei nu este activată în această "
     "versiune."},
    {"udpNoteNotEnabledUserTestNeeded",
     "UDP acceleration: off. Automatic starts without it, and comparing it is not switched on in this "
     "version. Automatic speed tests wait: at this speed only a test you start can compare the number of "
     "connections. Use “Run extended test”.",
     "Accelerare UDP: oprită. Modul automat pornește fără ea, iar compararea ei nu este activată în această "
     "versiune. Testele automate de viteză așteaptă: la această viteză numărul de conexiuni îl poate compara "
     "doar un test pornit de tine. Folosește „Rulează testul extins”."},
    {"udpNoteNotEnabledBudgetUsed",
     "UDP acceleration: off. Automatic starts without it, and comparing it is not switched on in this "
     "version. Automatic speed tests wait: today's test data is used up.",
     "Accelerare UDP: oprită. Modul automat pornește fără ea, iar compararea ei nu este activată în această "
     "versiune. Testele automate de viteză așteaptă: datele de test de azi s-au consumat."},
    {"udpNoteNotEnabledBudgetTooSmall",
     "UDP acceleration: off. Automatic starts without it, and comparing it is not switched on in this "
     "version. Automatic speed tests wait: today's remaining test data is too small for the next test.",
     "Accelerare UDP: oprită. Modul automat pornește fără ea, iar compararea ei nu este activată în această "
     "versiune. Testele automate de viteză așteaptă: datele de test rămase azi sunt prea puține pentru "
     "testul următor."},
    {"udpNoteEngineUnsupported",
     "UDP acceleration: off. Automatic does not use it with this kind of connection on this device.",
     "Accelerare UDP: oprită. Modul automat nu o folosește cu acest tip de conexiune pe acest dispozitiv."},
    {"udpNoteProxy", "UDP acceleration: off while a proxy is used.",
     "Accelerare UDP: oprită cât timp se folosește un proxy."},
    {"udpNoteCellular", "UDP acceleration: off on mobile data. It is not compared there in this version.",
     "Accelerare UDP: oprită pe date mobile. Acolo nu este comparată în această versiune."},
    {"udpNoteMetered",
     "UDP acceleration: off on a metered network. It is not compared there in this version.",
     "Accelerare UDP: oprită pe o rețea cu trafic contorizat. Acolo nu este comparată în această versiune."},
    {"udpNoteNoContext",
     "UDP acceleration: off. The app could not keep measurements for this connection, so nothing is "
     "compared.",
     "Accelerare UDP: oprită. Aplicația nu a putut păstra măsurători pentru această conexiune, deci nu se "
     "compară nimic."},
    {"udpNoteOn", "UDP acceleration: on. It measured faster on this network.",
     "Accelerare UDP: pornită. La măsurători a fost mai rapidă în această rețea."},
    {"udpNoteStartsOn",
     "UDP acceleration: on. Automatic starts with it and turns it off by itself where it does not carry data "
     "or measures slower.",
     "Accelerare UDP: pornită. Modul automat pornește cu ea și o oprește singur acolo unde nu transportă "
     "date sau măsoară mai încet."},
    {"udpNoteCheckingOff",
     "UDP acceleration: off for this connection only. The app checks again whether it is still faster.",
     "Accelerare UDP: oprită doar pentru această conexiune. Aplicația verifică din nou dacă mai este mai "
     "rapidă."},
    {"udpNoteDemoted", "UDP acceleration: off again. It was no longer faster or stable on this network.",
     "Accelerare UDP: oprită din nou. Nu a mai fost mai rapidă sau stabilă în această rețea."},
    {"udpNoteNotActive",
     "UDP acceleration: off. Connections that asked for it on this network did not get it.",
     "Accelerare UDP: oprită. Conexiunile care au cerut-o în această rețea nu au primit-o."},
    {"udpNoteRetired", "UDP acceleration: off. It was compared on this network and was not faster.",
     "Accelerare UDP: oprită. A fost comparată în această rețea și nu a fost mai rapidă."},
    {"udpNoteHeld", "UDP acceleration: off for now. Its recent tests gave no result.",
     "Accelerare UDP: oprită deocamdată. Testele ei recente nu au dat un rezultat."},
    {"udpNoteTestsOff",
     "UDP acceleration: off, not measured. Automatic speed tests are not switched on in this version.",
     "Accelerare UDP: oprită, nemăsurată. Testele automate de viteză nu sunt activate în această versiune."},
    {"udpNoteNoTestThisConnect",
     "UDP acceleration: off, not measured on this connection. A connection the app restored by itself runs "
     "no speed test.",
     "Accelerare UDP: oprită, nemăsurată pe această conexiune. O conexiune refăcută de aplicație singură nu "
     "rulează test de viteză."},
    {"udpNoteNoTestPointLive",
     "UDP acceleration: off, not measured. The server's test point inside the VPN did not answer lately; "
     "Automatic tries again later.",
     "Accelerare UDP: oprită, nemăsurată. Punctul de test al serverului din interiorul VPN-ului nu a răspuns "
     "în ultima vreme; modul automat încearcă din nou mai târziu."},
    {"udpNoteNoTestPointAutomatic",
     "UDP acceleration: off, not measured. With the server on Automatic the app has no test point inside the "
     "VPN. Choose a server to let it compare.",
     "Accelerare UDP: oprită, nemăsurată. Cu serverul pe Automat aplicația nu are un punct de test în "
     "interiorul VPN-ului. Alege un server ca să poată compara."},
    {"udpNoteTargetsAttained",
     "UDP acceleration: off. This connection already reaches your plan's speed without it.",
     "Accelerare UDP: oprită. Conexiunea atinge deja viteza abonamentului tău fără ea."},
    {"udpNoteCpuBusy", "UDP acceleration: off, waiting. The VPN keeps this device's processor busy.",
     "Accelerare UDP: oprită, în așteptare. VPN-ul ține procesorul dispozitivului ocupat."},
    {"udpNoteOtherLoad", "UDP acceleration: off, waiting. Other apps keep this device busy.",
     "Accelerare UDP: oprită, în așteptare. Alte aplicații țin dispozitivul ocupat."},
    {"udpNotePowerSaving",
     "UDP acceleration: off, waiting. The device is saving energy, so Automatic runs no tests.",
     "Accelerare UDP: oprită, în așteptare. Dispozitivul economisește energie, așa că modul Automat nu "
     "rulează teste."},
    {"udpNoteMachineLoadUnknown",
     "UDP acceleration: off, not measured. This device does not tell the app how busy it is.",
     "Accelerare UDP: oprită, nemăsurată. Dispozitivul nu îi spune aplicației cât este de ocupat."},
    {"udpNoteBudgetUsed", "UDP acceleration: off, waiting. Today's test data is used up.",
     "Accelerare UDP: oprită, în așteptare. Datele de test de azi s-au consumat."},
    {"udpNoteBudgetTooSmall",
     "UDP acceleration: off, waiting. Today's remaining test data is too small for the next test.",
     "Accelerare UDP: oprită, în așteptare. Datele de test rămase azi sunt prea puține pentru testul "
     "următor."},
    {"udpNoteUserTestNeeded",
     "UDP acceleration: off, waiting. At this speed only a test you start can compare it. Use “Run extended "
     "test”.",
     "Accelerare UDP: oprită, în așteptare. La această viteză o poate compara doar un test pornit de tine. "
     "Folosește „Rulează testul extins”."},
    {"udpNoteComparingOff",
     "UDP acceleration: being compared. This connection measures the speed without it.",
     "Accelerare UDP: în curs de comparare. Această conexiune măsoară viteza fără ea."},
    {"udpNoteComparingOn", "UDP acceleration: on for this connection, to compare the speed with it.",
     "Accelerare UDP: pornită pentru această conexiune, pentru a compara viteza cu ea."},
    {"udpNoteCountFirst", "UDP acceleration: off, waiting. The number of connections is compared first.",
     "Accelerare UDP: oprită, în așteptare. Mai întâi se compară numărul de conexiuni."},
    {"udpNoteCountUserTestNeeded",
     "UDP acceleration: off, waiting. The number of connections is compared first, and at this speed only a "
     "test you start can compare it. Use “Run extended test”.",
     "Accelerare UDP: oprită, în așteptare. Mai întâi se compară numărul de conexiuni, iar la această viteză "
     "îl poate compara doar un test pornit de tine. Folosește „Rulează testul extins”."},
    {"udpNoteWaiting", "UDP acceleration: off, waiting. Nothing is compared on this connection.",
     "Accelerare UDP: oprită, în așteptare. Pe această conexiune nu se compară nimic."},
    {"testWaitTestsOff", "Automatic speed tests are not switched on in this version.",
     "Testele automate de viteză nu sunt activate în această versiune."},
    {"testWaitNoTestThisConnect", "A connection the app restored by itself runs no speed test.",
     "O conexiune refăcută de aplicație singură nu rulează test de viteză."},
    {"testWaitNoTestPoint",
     "No test point of ours answers inside this connection, so Automatic measures nothing now.",
     "Niciun punct de test al nostru nu răspunde în această conexiune, așa că modul automat nu măsoară nimic "
     "acum."},
    {"testWaitPowerSaving", "The device is saving energy, so Automatic runs no tests.",
     "Dispozitivul economisește energie, așa că modul automat nu rulează teste."},
    {"testWaitOtherLoad", "Other apps keep this device busy, so Automatic waits to measure.",
     "Alte aplicații țin dispozitivul ocupat, așa că modul automat așteaptă să măsoare."},
    {"testWaitMetered", "On a metered network Automatic measures only once it knows the line's speed limits.",
     "Pe o rețea cu trafic contorizat modul automat măsoară doar după ce cunoaște limitele de viteză ale "
     "liniei."},
    {"testWaitBudgetUsed", "Automatic speed tests wait: today's test data is used up.",
     "Testele automate de viteză așteaptă: datele de test de azi s-au consumat."},
    {"testWaitBudgetTooSmall",
     "Automatic speed tests wait: today's remaining test data is too small for the next test.",
     "Testele automate de viteză așteaptă: datele de test rămase azi sunt prea puține pentru următorul "
     "test."},
    {"testWaitUserTestNeeded", "At this speed only a test you start can measure. Use “Run extended test”.",
     "La această viteză doar un test pornit de tine poate măsura. Folosește „Rulează testul extins”."},
    {"autoUdpAgainAfter", "It is tried again after {date}.", "Se încearcă din nou după {date}."},
    {"autoBudgetDataSaver",
     "Automatic speed tests: up to {mb} MB a day. The system saves data on this network.",
     "Teste automate de viteză: până la {mb} MB pe zi. Sistemul economisește date în această rețea."},
    {"autoBudgetMetered", "Automatic speed tests: up to {mb} MB a day. This network is metered.",
     "Teste automate de viteză: până la {mb} MB pe zi. Această rețea este cu trafic contorizat."},
    {"autoBudgetLimited",
     "Automatic speed tests: up to {mb} MB a day. This connection may have a data limit (roaming, a hotspot "
     "or a limit that is near).",
     "Teste automate de viteză: până la {mb} MB pe zi. Această conexiune poate avea o limită de date "
     "(roaming, hotspot sau o limită apropiată)."},
    {"autoBudgetNotKnown",
     "Automatic speed tests: up to {mb} MB a day. The system does not say whether this network is metered or "
     "saves data.",
     "Teste automate de viteză: până la {mb} MB pe zi. Sistemul nu spune dacă această rețea este cu trafic "
     "contorizat sau economisește date."},
    {"autoBudgetAccount", "Automatic speed tests: up to {mb} MB a day, while the account is not active.",
     "Teste automate de viteză: până la {mb} MB pe zi, cât timp contul nu este activ."},
    {"autoBudgetNotMeasured",
     "Automatic speed tests: up to {mb} MB a day, until the speed of this network is measured.",
     "Teste automate de viteză: până la {mb} MB pe zi, până când viteza acestei rețele este măsurată."},
    {"autoBudgetScaled",
     "Automatic speed tests: up to {mb} MB a day, sized to the measured speed of this network.",
     "Teste automate de viteză: până la {mb} MB pe zi, pe măsura vitezei măsurate a acestei rețele."},
    {"lineTestAutomaticServer", "the server Automatic would choose now",
     "serverul pe care l-ar alege acum modul Automat"},
    {"diagUdpActive", "UDP acceleration: active", "Accelerare UDP: activă"},
    {"diagUdpNeverActive", "UDP acceleration: asked, never active ({s} s)",
     "Accelerare UDP: cerută, nu a pornit ({s} s)"},
    {"diagUdpCarried", "Test carried over UDP acceleration", "Testul a trecut prin accelerarea UDP"},
    {"diagTcpCarried", "Test carried over TCP", "Testul a trecut prin TCP"},
    {"diagSessionLine", "Session: {parts}", "Sesiune: {parts}"},
    {"diagSessionPeak", "peak ↓ {down} / ↑ {up} Mbps", "vârf ↓ {down} / ↑ {up} Mbps"},
    {"diagSessionAvg", "avg ↓ {down} Mbps", "medie ↓ {down} Mbps"},
    {"diagSessionRtt", "RTT {median} ms (p95 {p95})", "RTT {median} ms (p95 {p95})"},
    {"diagDurationM", "{m} m", "{m} min"},
    {"diagDurationHm", "{h} h {m} m", "{h} h {m} min"},
    {"diagMtuServerLine", "MTU to the server: {value}", "MTU cu serverul: {value}"},
    {"diagMtuTunnelLine", "Tunnel MTU: {value}", "MTU prin tunel: {value}"},
    {"diagMtuAccelLine", "MTU over UDP acceleration: {value}", "MTU prin accelerarea UDP: {value}"},
    {"diagMtuAccelRudp", "MTU over R-UDP: {value}", "MTU prin R-UDP: {value}"},
    {"diagMtuNotRecorded", "not recorded", "neînregistrat"},
    {"diagMtuNotNegotiated", "not negotiated", "nenegociat"},
    {"diagMtuNoUdp", "not measured (no UDP in this session)", "nemăsurat (sesiune fără UDP)"},
    {"diagMtuServerValue", "{up} ↑ / {down} ↓", "{up} ↑ / {down} ↓"},
    {"diagMtuInProgress", "{value} (in progress)", "{value} (în curs)"},
    {"diagMtuLowered", "{value} (lowered after a black hole)", "{value} (coborât după blocaj)"},
    {"diagMtuNoCheck", "{value} (no fragmentation protection)", "{value} (fără protecție la fragmentare)"},
    {"diagMtuRequested", "{applied} (requested {requested})", "{applied} (cerut {requested})"},
    {"diagMtuOff", "off", "inactivă"},
    {"diagMtuAccelNotNegotiated", "{value} (not negotiated)", "{value} (nenegociat)"},
    {"networkMobile", "Mobile data", "Date mobile"},
    {"networkUnknown", "Unknown network", "Rețea necunoscută"},
    {"lineTestChosenManual", "{name} (set by you)", "{name} (ales de tine)"},
    {"lineTestChosenFallback", "{name} (Automatic's ranking; its exact choice could not be checked)",
     "{name} (după clasamentul modului Automat; alegerea exactă nu a putut fi verificată)"},
    {"lineTestChosenAuto", "{name} (chosen by Automatic)", "{name} (ales de modul Automat)"},
    {"lineTestClosest", "{name} (the closest)", "{name} (cel mai apropiat)"},
    {"lineTestNoPoint", "{chosen} has no speed test point; measured on {measured} instead.",
     "{chosen} nu are punct de test al vitezei; s-a măsurat pe {measured}."},
    {"lineTestFellBack", "{chosen} did not answer; measured on {measured} instead.",
     "{chosen} nu a răspuns; s-a măsurat pe {measured}."},
    {"diagSessionStallsOne", "1 stall", "1 blocaj"},
    {"diagSessionStallsFew", "{n} stalls", "{n} blocaje"},
    {"diagSessionStallsOther", "{n} stalls", "{n} de blocaje"},
    // The settings page and its licence page; the title, the proxy row's
    // hint, the update row and the legal links reuse the rows above.
    {"settingsServerHeader", "Server", "Server"},
    {"serverLatencyUnreachable", "unreachable", "indisponibil"},
    {"settingsConnectionHeader", "Connection", "Conexiune"},
    {"killSwitchTitle", "Kill switch", "Kill switch"},
    {"killSwitchSubtitle", "Block internet traffic if the VPN connection drops.",
     "Blochează traficul de internet dacă VPN-ul se deconectează."},
    {"malwareProtectionOff", "Disable malware protection", "Dezactivează protecția anti-malware"},
    {"proxyAutoDetected", "Auto-detected: {hostPort} ({source})", "Detectat automat: {hostPort} ({source})"},
    {"proxyFallbackDirectTitle", "Fall back to a direct connection if the proxy fails",
     "Conexiune directă dacă proxy-ul nu funcționează"},
    {"proxyFallbackDirectSubtitle",
     "If the proxy does not work, the app checks the direct route and connects without it.",
     "Dacă proxy-ul nu funcționează, aplicația verifică ruta directă și se conectează fără el."},
    {"proxyAutoDetectTitle", "Detect the network proxy automatically", "Detectează automat proxy-ul rețelei"},
    {"proxyAutoDetectSubtitle",
     "When the servers cannot be reached directly, the app looks for the proxy configured on this "
     "computer and uses it on this network.",
     "Când serverele nu pot fi accesate direct, aplicația caută proxy-ul configurat pe acest computer și îl "
     "folosește în această rețea."},
    {"autoConnectTitle", "Connect when the app starts", "Conectare la pornirea aplicației"},
    {"startAtLoginTitle", "Start at login", "Pornire la autentificare"},
    {"startAtLoginSubtitle", "Opens the app in the tray when you sign in to this computer.",
     "Deschide aplicația în bara de sistem când te autentifici pe acest computer."},
    {"settingsPerformanceHeader", "Performance", "Performanță"},
    {"diagnosticsRowTitle", "Diagnostics", "Diagnosticare"},
    {"diagnosticsRowSubtitle", "Speed tests and connection history",
     "Teste de viteză și istoricul conexiunilor"},
    {"settingsLanguageHeader", "Language", "Limbă"},
    {"languageSystem", "System", "Sistem"},
    {"settingsAccountHeader", "Account", "Cont"},
    {"openSessions", "Open sessions: {n}", "Sesiuni deschise: {n}"},
    {"deleteAccountSubtitle", "Schedule the deletion of your account and its data.",
     "Programează ștergerea contului și a datelor lui."},
    {"logOut", "Log out", "Deconectare cont"},
    {"settingsAboutHeader", "About", "Despre"},
    {"aboutVersion", "Version {version}", "Versiunea {version}"},
    {"aboutLastChecked", "Last checked {time}", "Verificat ultima dată {time}"},
    {"openSourceLicenses", "Open-source licenses", "Licențe open-source"},
    {"licensesQtNotice", "This program uses Qt version {version}.",
     "Acest program folosește Qt versiunea {version}."},
    {"licensesAboutQt", "About Qt", "Despre Qt"},
    // The performance card of the settings page.
    {"tuningAutomaticTitle", "Automatic (recommended)", "Automat (recomandat)"},
    {"tuningAutomaticSubtitle", "Measures your network and picks the best stable settings available.",
     "Măsoară rețeaua și alege cele mai bune setări stabile disponibile."},
    {"wssCdnAccountNote",
     "In automatic mode, WSS CDN is the last fallback for every active account. This account "
     "can also select WSS CDN alone in manual mode.",
     "În modul automat, WSS CDN este ultima opțiune pentru toate conturile active. Acest "
     "cont poate selecta și doar WSS CDN în modul manual."},
    {"wssCdnNotSelectableNote",
     "In automatic mode, WSS CDN is the last fallback for every active account. It cannot be "
     "manually selected. Enable Automatic tuning; it will be used if no other method is "
     "available.",
     "În modul automat, WSS CDN este ultima opțiune pentru toate conturile active. Nu poate "
     "fi selectat manual. Activează reglarea automată; va fi folosit dacă nicio altă "
     "metodă nu este disponibilă."},
    {"tuningAppliesNextConnect", "Applies from the next connection.",
     "Se aplică de la următoarea conectare."},
    {"transportsTitle", "Transports", "Transporturi"},
    {"transportsTcpOn",
     "How the app may reach the servers. TCP is tried first, on the ports below; the others "
     "are used when TCP does not get through. Turn TCP off to use only the transports you "
     "keep on. At least one stays on.",
     "Cum poate ajunge aplicația la servere. Mai întâi se încearcă TCP, pe porturile de "
     "mai jos; celelalte se folosesc când TCP nu trece. Oprește TCP ca să folosești doar "
     "transporturile pe care le păstrezi pornite. Cel puțin unul rămâne pornit."},
    {"transportsTcpOff",
     "TCP is off: the app goes straight to the transports you chose, and the TCP ports below "
     "are not used.",
     "TCP este oprit: aplicația merge direct la transporturile alese, iar porturile TCP de "
     "mai jos nu sunt folosite."},
    {"wssCdnAloneSubtitle", "Select WSS CDN alone in manual mode.",
     "Selectează doar WSS CDN în modul manual."},
    {"tcpPortsTitle", "TCP ports", "Porturi TCP"},
    {"tcpPortsSubtitle", "Tried in this order, 443 first; the app uses the best one that works.",
     "Încercate în această ordine, întâi 443; aplicația îl folosește pe cel mai bun "
     "care funcționează."},
    {"parallelConnectionsTitle", "Parallel connections", "Conexiuni paralele"},
    {"parallelConnectionsSubtitle", "More connections can be faster; some networks limit them.",
     "Mai multe conexiuni pot fi mai rapide; unele rețele le limitează."},
    {"halfConnectionTitle", "Half connection", "Conexiuni pe sensuri separate"},
    {"halfConnectionSubtitle", "Splits the connections between download and upload. Needs at least 2.",
     "Împarte conexiunile între descărcare și încărcare. Necesită cel puțin 2."},
    {"udpAccelerationTitle", "UDP acceleration", "Accelerare UDP"},
    {"udpAccelerationSubtitle",
     "Sends data over UDP when the network allows it. Off: no UDP acceleration; the "
     "transports stay the same.",
     "Trimite datele prin UDP când rețeaua permite. Oprit: fără accelerare UDP; "
     "transporturile rămân aceleași."},
    {"udpAccelerationProxyOff", "Off while a proxy is used.", "Oprită cât timp folosești un proxy."},
    {"compressionTitle", "Compression", "Compresie"},
    {"compressionSubtitle", "Saves data on slow links but uses more CPU.",
     "Economisește date pe legături lente, dar folosește mai mult procesorul."},
    {"qosTitle", "VoIP / QoS priority", "Prioritate VoIP (QoS)"},
    {"qosSubtitle",
     "Lowers latency for calls and games while the line is busy. Needs at least 2 connections.",
     "Scade latența pentru apeluri și jocuri când linia e încărcată. Necesită cel "
     "puțin 2 conexiuni."},
    {"qosNeedsConnections", "Needs at least 2 parallel connections.",
     "Necesită cel puțin 2 conexiuni paralele."},
    {"connectionIntervalLabel", "Seconds between new connections", "Secunde între conexiunile noi"},
    {"idleLifetimeLabel", "Idle connection lifetime (seconds, 0 = never)",
     "Durata conexiunilor inactive (secunde, 0 = nelimitat)"},
    {"mtuRecommendedMeasured", "Recommended: {value} (measured on this network).",
     "Recomandat: {value} (măsurat pe această rețea)."},
    {"mtuRecommendedCapped",
     "Recommended: {value} (the limit of the chosen connection method; measured on this "
     "network: {measured}).",
     "Recomandat: {value} (limita metodei de conectare alese; măsurat pe această rețea: "
     "{measured})."},
    {"mtuUseRecommended", "Use as tunnel MTU", "Folosește ca MTU al tunelului"},
    {"tuningReset", "Reset to defaults", "Revino la valorile implicite"},
    // The account deletion page (the password label, the eye tooltip and the
    // missing sign-in reuse the account pages' rows).
    {"deletePageTitle", "Delete account", "Șterge contul"},
    {"deletePageCancelledLine", "Deletion cancelled. Your account stays.",
     "Ștergerea a fost anulată. Contul rămâne."},
    {"deletePageExplanation",
     "Your account is deleted 30 days after you confirm. Until then you can cancel. "
     "Afterwards the account, the remaining subscription time and the account data cannot be recovered.",
     "Contul se șterge la 30 de zile după confirmare. Până atunci poți anula. "
     "După aceea contul, timpul rămas din abonament și datele contului nu mai pot fi recuperate."},
    {"deletePagePasswordHelp", "Type your password again to confirm.",
     "Scrie din nou parola pentru confirmare."},
    {"deletePageAckLabel", "I understand that I lose the account and the remaining subscription time.",
     "Înțeleg că pierd contul și timpul rămas din abonament."},
    {"deletePageDateLine", "Your account will be deleted on {date}.", "Contul tău va fi șters pe {date}."},
    {"deletePageMailNote",
     "We could not send the confirmation e-mail. You can still cancel the deletion here.",
     "Nu am putut trimite e-mailul de confirmare. Poți anula ștergerea și de aici."},
    {"deletePageCancelLabel", "Cancel the deletion", "Anulează ștergerea"},
    {"deletePageWrongPassword", "Wrong password.", "Parolă greșită."},
    {"deletePageAckRequired", "Tick the box to confirm.", "Bifează caseta pentru a confirma."},
    {"deletePageNotFound", "This account was already deleted.", "Acest cont a fost deja șters."},
    {"deletePageNothingToCancel", "No deletion is scheduled.", "Nu este programată nicio ștergere."},
    // The diagnostics page's cards: a session of the history, the line test
    // result, the device state and the device power lines.
    {"entryModeTrying", "Trying new settings", "Setări noi în probă"},
    {"entryModeAutomatic", "Automatic", "Automat"},
    {"entryModeManual", "Manual", "Manual"},
    {"entryDuringSetup", "Measured while the connections were still being set up",
     "Măsurat cât timp conexiunile încă se stabileau"},
    {"entryFailed", "Connection failed", "Conexiune eșuată"},
    {"entryNotMeasured", "Speed not measured", "Viteza nu a fost măsurată"},
    {"entryUdpAccel", "UDP acceleration", "Accelerare UDP"},
    {"entryTransport", "Transport: ", "Transport: "},
    {"entryKillSwitchForced", "Kill switch turned on automatically for WSS CDN",
     "Kill switch pornit automat pentru WSS CDN"},
    {"diagCpu", "Tunnel CPU: {avg} % average, {peak} % peak", "CPU tunel: {avg} % medie, {peak} % maxim"},
    {"entryProxyFailed", "Direct, the proxy failed", "Direct, proxy-ul a eșuat"},
    {"useAsTunnelMtu", "Use as tunnel MTU", "Folosește ca MTU al tunelului"},
    {"entryMtuEmergency", "emergency MTU (below 1280)", "MTU de urgență (sub 1280)"},
    {"lineCardTitle", "Line to Quillbarrow servers", "Linia către serverele Quillbarrow"},
    {"lineKillSwitchBlocks", "The kill switch blocks the speed test while you are not connected.",
     "Kill switch-ul blochează testul de viteză cât timp nu ești conectat."},
    {"lineNothingAnswered", "Nothing answered the test: neither our servers nor the backup test point.",
     "Nu a răspuns nimic: nici serverele noastre, nici punctul de test de rezervă."},
    {"linePathNoEcho", "Path to the server (outside the tunnel): no echo came back",
     "Drumul până la server (în afara tunelului): nu a venit niciun ecou"},
    {"lineInfoOnly", "For information only; not used for automatic tuning.",
     "Doar informativ; nu se folosește la reglarea automată."},
    {"diagDeviceLoad", "Device CPU load: {percent}\u00a0%",
     "Încărcarea procesorului pe tot dispozitivul: {percent}\u00a0%"},
    {"deviceLoadUnavailable", "Device CPU load: not available on this device",
     "Încărcarea procesorului pe tot dispozitivul: nu este disponibilă pe acest dispozitiv"},
    {"deviceLoadNotRead", "Device CPU load: not read right now",
     "Încărcarea procesorului pe tot dispozitivul: necitită acum"},
    {"thermalNormal", "temperature: normal", "temperatură: normală"},
    {"thermalRaised", "temperature: slightly raised", "temperatură: ușor ridicată"},
    {"thermalHigh", "temperature: high", "temperatură: ridicată"},
    {"thermalCritical", "temperature: critical", "temperatură: critică"},
    {"thermalUnavailable", "temperature: not available on this device",
     "temperatură: nu este disponibilă pe acest dispozitiv"},
    {"thermalNotRead", "temperature: not read right now", "temperatură: necitită acum"},
    {"powerSaveOn", "battery saver: on", "economisirea bateriei: pornită"},
    {"powerSaveOff", "battery saver: off", "economisirea bateriei: oprită"},
    {"powerSaveUnavailable", "battery saver: not available on this device",
     "economisirea bateriei: nu este disponibilă pe acest dispozitiv"},
    {"powerSaveNotRead", "battery saver: not read right now", "economisirea bateriei: necitită acum"},
    {"powerBatteryNone", "battery: none", "baterie: nu are"},
    {"diagPowerBattery", "battery: {percent}\u00a0%", "baterie: {percent}\u00a0%"},
    {"powerBatteryNotRead", "battery: not read right now", "baterie: necitită acum"},
    {"powerBatteryUnavailable", "battery: not available on this device",
     "baterie: nu este disponibilă pe acest dispozitiv"},
    {"powerOnMains", "on mains power", "alimentat de la priză"},
    {"powerOnBattery", "on battery", "pe baterie"},
    {"powerSourceNotRead", "power source: not read right now", "sursa de alimentare: necitită acum"},
    {"powerSourceUnavailable", "power source: not available on this device",
     "sursa de alimentare: nu este disponibilă pe acest dispozitiv"},
    {"powerModeSaving", "power mode: energy saving", "mod de energie: economisire"},
    {"powerModeBalanced", "power mode: balanced", "mod de energie: echilibrat"},
    {"powerModePerformance", "power mode: performance", "mod de energie: performanță"},
    {"diagPowerProfileUnknown", "power mode: {name}", "mod de energie: {name}"},
    {"powerModeNotRead", "power mode: not read right now", "mod de energie: necitit acum"},
    {"powerModeUnavailable", "power mode: not available on this device",
     "mod de energie: nu este disponibil pe acest dispozitiv"},
    {"autoPowerSaver", "Automatic: no speed tests or trials while energy saving is on.",
     "Automat: fără teste de viteză sau încercări cât timp economisirea energiei este pornită."},
    {"autoPowerLowBattery", "Automatic: no speed tests or trials while the battery is low and not charging.",
     "Automat: fără teste de viteză sau încercări cât timp bateria este aproape descărcată și nu se "
     "încarcă."},
    {"autoPowerHot", "Automatic: no speed tests or trials while the device is hot.",
     "Automat: fără teste de viteză sau încercări cât timp dispozitivul este fierbinte."},
    // The diagnostics page: its title and reset action, the test button,
    // its notes, the extended-test and reset dialogs, the MTU message and
    // the MTU re-test button (its cancel buttons read restrictedCancelLabel,
    // its support button the support page's sendDiagnostics).
    {"diagTitle", "Diagnostics", "Diagnosticare"},
    {"diagResetTitle", "Delete tests and reset learning", "Șterge testele și resetează învățarea"},
    {"diagTesting", "Testing…", "Se testează…"},
    {"diagRunExtendedUdp", "Run extended test (UDP acceleration)", "Rulează testul extins (accelerare UDP)"},
    {"diagRunExtended", "Run extended test", "Rulează testul extins"},
    {"diagRunExtendedUdpOff", "Run extended test (UDP acceleration off)",
     "Rulează testul extins (accelerare UDP oprită)"},
    {"diagRunTest", "Run test now", "Testează acum"},
    {"diagRunLineTest", "Run speed test now", "Testează viteza acum"},
    {"speedTestUnavailable", "Speed test unavailable on this server for now.",
     "Testul de viteză nu este disponibil deocamdată pe acest server."},
    {"userTestRefusedOtherLoad",
     "The speed test did not run: other apps keep this device busy. Try again when it is less busy.",
     "Testul de viteză nu a rulat: alte aplicații țin dispozitivul ocupat. Încearcă din nou când e mai "
     "liber."},
    {"userTestRefusedCpuRoom",
     "The speed test did not run: the app could not confirm that this device has enough free processing "
     "power right now. Try again in a moment.",
     "Testul de viteză nu a rulat: aplicația nu a putut confirma că dispozitivul are acum destulă putere "
     "de procesare liberă. Încearcă din nou peste puțin timp."},
    {"userTestRefusedDailyLimit",
     "The speed test did not run: today's data for speed tests you start is used up. Try again tomorrow.",
     "Testul de viteză nu a rulat: datele de azi pentru testele de viteză pornite de tine s-au consumat. "
     "Încearcă din nou mâine."},
    {"setupWaitBeforeTest", "Waiting for every connection to be set up before testing.",
     "Se așteaptă stabilirea tuturor conexiunilor înainte de test."},
    {"setupStillInProgress", "Connections are still being set up. A test now may show lower speeds.",
     "Conexiunile încă se stabilesc. Un test acum poate arăta viteze mai mici."},
    {"lineTestHint",
     "Not connected: measures your line to {server}, without the VPN. Connect to test the tunnel.",
     "Nu ești conectat: se măsoară linia ta către {server}, fără VPN. Conectează-te ca să testezi tunelul."},
    {"diagNoTests", "No tests yet. Results appear here after you connect.",
     "Niciun test încă. Rezultatele apar aici după ce te conectezi."},
    {"extendedTestTitle", "Extended speed test", "Test de viteză extins"},
    {"extendedTestData", "A speed test runs now on this connection. It can use up to {mb} MB of data.",
     "Acum rulează un test de viteză pe această conexiune. Poate folosi până la {mb} MB de date."},
    {"extendedTestReconnectUdp",
     "To test this setting the app has to reconnect with {connections} connections and UDP acceleration on. "
     "The connection drops for a few seconds, then a speed test runs. It can use up to {mb} MB of data. UDP "
     "acceleration stays on until this connection ends.",
     "Pentru a testa această setare, aplicația trebuie să se reconecteze cu {connections} conexiuni și "
     "accelerarea UDP pornită. Conexiunea cade câteva secunde, apoi rulează un test de viteză. Poate "
     "folosi până la {mb} MB de date. Accelerarea UDP rămâne pornită până se încheie această conexiune."},
    {"extendedTestReconnect",
     "To test this setting the app has to reconnect with {connections} connections. The connection drops "
     "for a few seconds, then a speed test runs. It can use up to {mb} MB of data.",
     "Pentru a testa această setare, aplicația trebuie să se reconecteze cu {connections} conexiuni. "
     "Conexiunea cade câteva secunde, apoi rulează un test de viteză. Poate folosi până la {mb} MB de date."},
    {"extendedTestReconnectUdpOff",
     "To check UDP acceleration the app has to reconnect with {connections} connections and UDP "
     "acceleration off. The connection drops for a few seconds, then a speed test runs. It can use up to "
     "{mb} MB of data. UDP acceleration stays off until this connection ends.",
     "Pentru a verifica accelerarea UDP, aplicația trebuie să se reconecteze cu {connections} conexiuni și "
     "accelerarea UDP oprită. Conexiunea cade câteva secunde, apoi rulează un test de viteză. Poate folosi "
     "până la {mb} MB de date. Accelerarea UDP rămâne oprită până se încheie această conexiune."},
    {"extendedTestStart", "Start test", "Pornește testul"},
    {"diagResetQuestion",
     "Delete all tests and reset everything the app learned? The next connection starts the analysis from "
     "scratch.",
     "Ștergi toate testele și resetezi tot ce a învățat aplicația? Următoarea conectare reface analiza de "
     "la zero."},
    {"diagResetWhat",
     "Reset: measurements and statistics; remembered routes, including restricted mode; the automatic "
     "optimizer's choices (UDP, QoS, compression, MTU); the proxy cache.",
     "Se resetează: măsurătorile și statisticile; rutele ținute minte, inclusiv modul restricționat; "
     "alegerile optimizatorului automat (UDP, QoS, compresie, MTU); cache-ul de proxy."},
    {"diagResetKept", "Kept: your account and the settings you chose.",
     "Rămân: contul tău și setările alese de tine."},
    {"diagResetConfirm", "Delete", "Șterge"},
    {"diagResetDone", "Everything was reset; the next connection starts from scratch.",
     "Totul a fost resetat; următoarea conectare se face de la zero."},
    {"mtuSetSnack", "MTU set to {mtu}. It applies from the next connection.",
     "MTU setat la {mtu}. Se aplică de la următoarea conectare."},
    {"recheckMtuButton", "Connection problems? Re-test the MTU", "Probleme cu conexiunea? Retestează MTU-ul"},
    {"recheckMtuTesting", "Testing the MTU…", "Se testează MTU-ul…"},
    {"recheckMtuConnectFirst", "Connect first to re-test the MTU.",
     "Conectează-te întâi, apoi retestează MTU-ul."},
    {"recheckMtuOtherTest", "Another test is running. Re-test the MTU when it ends.",
     "Rulează alt test. Retestează MTU-ul după ce se termină."},
    {"recheckMtuChecking", "The packet size is being checked again.",
     "Mărimea pachetelor se verifică din nou."},
    {"recheckMtuUnavailable", "A new check is not available right now.",
     "O nouă verificare nu este disponibilă acum."},
    {"recheckMtuBusy", "The connection is still checking its lane. Try again in a few seconds.",
     "Conexiunea își verifică încă drumul. Încearcă din nou peste câteva secunde."},
    {"recheckMtuLowered", "MTU lowered to {mtu}. Reconnecting to apply it.",
     "MTU coborât la {mtu}. Se reconectează pentru a-l aplica."},
    // The support upload page: the form's paragraphs (the retention days
    // and the support address are put in), its controls, the progress, sent
    // and unsent views, and the failures.
    {"sendDiagnostics", "Send diagnostics to support", "Trimite diagnosticul la suport"},
    {"supportDiagWhatWeSend",
     "What we send: the logs of this app and of its VPN components on this device, your connection "
     "history from Diagnostics, Automatic's decisions, your app settings (without passwords), the app and "
     "system versions, the device type, and the quality of your Wi-Fi or mobile connection (signal "
     "strength, connection type and speed; never the network's name). Plus the note you write below, if "
     "you write one.",
     "Ce trimitem: jurnalele acestei aplicații și ale componentelor VPN de pe acest dispozitiv, "
     "istoricul conexiunilor din Diagnostic, deciziile modului Automat, setările aplicației (fără "
     "parole), versiunile aplicației și ale sistemului, tipul dispozitivului și calitatea conexiunii "
     "Wi-Fi sau de date mobile (puterea semnalului, tipul și viteza conexiunii; niciodată numele "
     "rețelei). Plus nota scrisă mai jos, dacă scrii una."},
    {"supportDiagWhatWeRemove",
     "What we remove first: passwords, keys and session tokens; your account name and email in the logs; "
     "IP and MAC addresses; your proxy's address and user name; server addresses (replaced by short "
     "codes).",
     "Ce eliminăm înainte: parolele, cheile și tokenurile de sesiune; numele contului și e-mailul din "
     "jurnale; adresele IP și MAC; adresa și utilizatorul proxy-ului; adresele serverelor (înlocuite "
     "cu coduri scurte)."},
    {"supportDiagWhy", "Why: only to investigate the problem you report, such as disconnects.",
     "De ce: doar ca să investigăm problema semnalată, de exemplu deconectările."},
    {"supportDiagWhoSees",
     "Who sees it: only the Quillbarrow support team, in the admin view of your account. It is never "
     "passed on to anyone else, and never used for advertising or profiling.",
     "Cine îl vede: doar echipa de suport Quillbarrow, în vizualizarea de administrare a contului tău. "
     "Nu este dat mai departe nimănui și nu este folosit niciodată pentru reclame sau profilare."},
    {"supportDiagHowLong",
     "How long: a package is erased on its own {keepDays} after it arrives. When your case takes longer, "
     "support may hold on to one package for at most {holdDays}. Your account page on our website lists "
     "your packages and lets you delete them, and deleting your account deletes them too. Backups never "
     "hold the package itself; only its record (date, platform, size, your note and the file list) can "
     "stay in our encrypted database backups, for at most {recordDays}. If a legal hold applies to your "
     "account, its packages stay until the hold is lifted.",
     "Cât timp: un pachet se șterge singur la {keepDays} după ce ajunge la noi. Când cazul tău "
     "durează mai mult, suportul poate păstra un pachet cel mult {holdDays}. Pagina contului tău de pe "
     "site-ul nostru îți arată pachetele și te lasă să le ștergi, iar dacă îți ștergi contul "
     "se șterg și ele. Copiile de siguranță nu conțin niciodată pachetul; doar evidența lui (data, "
     "platforma, mărimea, nota ta și lista fișierelor) poate rămâne în copiile criptate ale bazei "
     "de date, cel mult {recordDays}. Dacă asupra contului tău se aplică o obligație legală de "
     "păstrare, pachetele lui rămân până la ridicarea ei."},
    {"supportDayOne", "{n} day", "{n} zi"},
    {"supportDaysFew", "{n} days", "{n} zile"},
    {"supportDaysOther", "{n} days", "{n} de zile"},
    {"supportDiagHowSent", "It is sent only from your signed-in account, over an encrypted connection.",
     "Se trimit doar din contul tău autentificat, printr-o conexiune criptată."},
    {"supportDiagInPackage", "In this package", "În pachet"},
    {"supportDiagChecking", "Checking what is on this device…", "Verificăm ce e pe acest dispozitiv…"},
    {"supportDiagNote", "Note", "Notă"},
    {"supportDiagNoteHint", "What happened and when? (optional)", "Ce s-a întâmplat și când? (opțional)"},
    {"supportDiagConsent", "I agree to send this package to Quillbarrow support.",
     "Sunt de acord să trimit acest pachet echipei de suport Quillbarrow."},
    {"supportDiagSend", "Send", "Trimite"},
    {"supportDiagRetry", "Retry", "Reîncearcă"},
    {"supportDiagClose", "Close", "Închide"},
    {"supportDiagCollecting", "Collecting…", "Colectăm…"},
    {"supportDiagRedacting", "Removing private data…", "Eliminăm datele private…"},
    {"supportDiagUploading", "Uploading… {N}%", "Se încarcă… {N}%"},
    {"supportDiagUnsentTitle", "Unsent package from {date} {time}", "Pachet netrimis din {date} {time}"},
    {"supportDiagUnsentBody", "It was not sent. Send it now, or discard it and make a new one.",
     "Nu a fost trimis. Trimite-l acum sau șterge-l și fă unul nou."},
    {"supportDiagSendPending", "Send it", "Trimite-l"},
    {"supportDiagDiscard", "Discard", "Șterge-l"},
    {"supportDiagSent", "Sent. Reference {reference}. Mention it when you write to {supportEmail}.",
     "Trimis. Referința {reference}. Menționeaz-o când ne scrii la {supportEmail}."},
    {"supportDiagCopy", "Copy {reference}", "Copiază {reference}"},
    {"supportDiagCopied", "Reference copied", "Referința a fost copiată"},
    {"supportDiagDone", "Done", "Gata"},
    {"supportDiagNotOnDevice", "not on this device", "nu e pe acest dispozitiv"},
    {"supportDiagNotPermittedHint", "Connect once from this account, or run the app as administrator.",
     "Conectează-te o dată din acest cont sau pornește aplicația ca administrator."},
    {"supportDiagFailSignInAgain",
     "Your sign-in is no longer valid. Sign in again, then send the diagnostics.",
     "Autentificarea nu mai e valabilă. Autentifică-te din nou, apoi trimite diagnosticul."},
    {"supportDiagFailNotAvailable",
     "Sending diagnostics is not available yet. Write to {supportEmail} instead.",
     "Trimiterea diagnosticului nu e disponibilă încă. Scrie-ne la {supportEmail}."},
    {"supportDiagFailConsentOutdated",
     "The terms for sending diagnostics have changed. Open this screen again to read them.",
     "Condițiile pentru trimiterea diagnosticului s-au schimbat. Deschide din nou ecranul ca să le "
     "citești."},
    {"supportDiagFailNotEligible",
     "This account can't send diagnostics now. Write to {supportEmail} instead.",
     "Contul acesta nu poate trimite diagnosticul acum. Scrie-ne la {supportEmail}."},
    {"supportDiagFailLimitDay", "Limit reached for today. You can send again tomorrow.",
     "Ai atins limita pentru azi. Poți trimite din nou mâine."},
    {"supportDiagFailLimitMonth", "Limit reached for this month. Write to {supportEmail} if it's urgent.",
     "Ai atins limita pentru luna aceasta. Scrie-ne la {supportEmail} dacă e urgent."},
    {"supportDiagFailLimit", "Limit reached. Try again later.", "Ai atins limita. Încearcă mai târziu."},
    {"supportDiagFailUnavailable", "Couldn't send now. Check your connection and retry.",
     "Nu am putut trimite acum. Verifică conexiunea și reîncearcă."},
    {"supportDiagFailTooLarge", "The package is too large to send. Write to {supportEmail} instead.",
     "Pachetul e prea mare ca să fie trimis. Scrie-ne la {supportEmail}."},
    {"supportDiagFailRedaction",
     "Private data could not be removed safely, so nothing was sent. Write to {supportEmail} instead.",
     "Datele private nu au putut fi eliminate sigur, așa că nu am trimis nimic. Scrie-ne la "
     "{supportEmail}."},
    {"supportDiagFailGeneric", "Sending failed. Write to {supportEmail} and describe the problem.",
     "Trimiterea a eșuat. Scrie-ne la {supportEmail} și descrie problema."},
};

// All bits set, which is the largest std::size_t. No array can have that many elements, so the
// value can never be the index of a real row, however long the table grows. Zero would not do as
// the mark, because 0 is the index of the first row, "openApp".
inline constexpr std::size_t kNoTextRow = ~std::size_t{0};

// The index of a key's row, or kNoTextRow. Usable at compile time (an index,
// not a pointer: GCC's sanitizers make a pointer test non-constant).
constexpr std::size_t findTextRow(std::string_view key) {
  // Looks at the rows from the top and stops at the first equal key, so "openApp" gives 0,
  // "quickPanel" 1 and "quit" 7. A linear search is enough here: TextKey runs it during
  // compilation, so the length of the table costs build time and not run time. Adding or moving a
  // row shifts the indexes after it; they are worked out again when the sources that use them are
  // compiled, so an index means nothing outside the build it came from and should not be stored.
  for (std::size_t i = 0; i < std::size(kAppTexts); ++i)
    if (kAppTexts[i].key == key) return i;
  // Reached for an unknown key, for an empty one while no row has an empty key, and for a key that
  // differs only in case, such as "Quit". The function reports this by its return value, so a
  // caller has to compare with kNoTextRow before it uses the result as an index.
  return kNoTextRow;
}

// A key that names a row: a key missing from the table fails the build at
// the place that asks for it.
class TextKey {
 public:
  // Being consteval, it can run only during compilation, so the key must be known there: a literal
  // works, a string put together at run time does not compile. It is not explicit on purpose, so
  // that a call such as text("quit") turns the literal into a TextKey by itself. To choose a text
  // at run time, choose between finished keys, as in ok ? TextKey("connect") :
  // TextKey("disconnect"); a const char* variable filled at run time cannot be converted. The
  // finished object is an ordinary value that can be copied, stored and passed on.
  consteval TextKey(const char* key) : _index(findTextRow(key)) {  // NOLINT(google-explicit-constructor)
    // Nothing is thrown at run time. Reaching a throw means the expression is not a constant,
    // which a consteval call must be, so the compiler reports an error at the place where the key
    // was written. With TextKey("quit") the index is 7, the throw is skipped and the call
    // compiles; with a misspelled "qiut" the index is kNoTextRow and the build stops. Without this
    // line the bad index would be kept, and row() would read far outside the table.
    if (_index == kNoTextRow) throw "no such text key";
  }
  // Needs no range check, because the constructor that takes a key has already refused a missing
  // one and a copy has the same index. The reference is to the table itself, which lasts for the
  // whole run, so it and the views in the row stay valid after the TextKey is gone. For
  // TextKey("quickPanel") it is row 1, from which the English object takes "Quick panel" and the
  // Romanian one "Panou rapid".
  constexpr const TextRow& row() const { return kAppTexts[_index]; }

 private:
  // Always the index of an existing row. It is private, nothing changes it after construction
  // except assignment from another TextKey, and there is no default constructor, so a TextKey
  // without a row cannot be made by normal means. A constructor or setter that takes a number
  // would end that guarantee, on which row() relies. An index is kept instead of the key's text,
  // so no strings are compared when a text is read.
  std::size_t _index;
};

}  // namespace qb::app
