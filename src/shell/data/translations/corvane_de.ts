<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" sourcelanguage="en" language="de_DE">
  <context>
    <name>AboutDialog</name>
    <message>
      <source>Version: %1</source>
      <translation>Version: %1</translation>
    </message>
    <message>
      <source>About Corvane</source>
      <translation>Über Corvane</translation>
    </message>
    <message>
      <source>Phones on your network as game controllers.</source>
      <translation>Handys in Ihrem Netzwerk als Gamecontroller.</translation>
    </message>
    <message>
      <source>OK</source>
      <translation>OK</translation>
    </message>
  </context>
  <context>
    <name>PairingWindow</name>
    <message>
      <source>Pairing %1</source>
      <translation>Kopplung mit %1</translation>
    </message>
    <message>
      <source>Enter this code on %1, or allow it here</source>
      <translation>Geben Sie diesen Code auf %1 ein oder erlauben Sie es hier</translation>
    </message>
    <message>
      <source>From %1</source>
      <translation>Von %1</translation>
    </message>
    <message>
      <source>Deny</source>
      <translation>Ablehnen</translation>
    </message>
    <message>
      <source>Allow</source>
      <translation>Erlauben</translation>
    </message>
  </context>
  <context>
    <name>PhonesWindow</name>
    <message>
      <source>Corvane Phones</source>
      <translation>Corvane-Handys</translation>
    </message>
    <message>
      <source>No phones yet. Open the Corvane app on a phone on this network.</source>
      <translation>Noch keine Handys. Öffnen Sie die Corvane-App auf einem Handy in diesem Netzwerk.</translation>
    </message>
    <message>
      <source>Player %1</source>
      <translation>Spieler %1</translation>
    </message>
    <message>
      <source>Waiting, code %1</source>
      <translation>Wartet, Code %1</translation>
    </message>
    <message>
      <source>Not connected</source>
      <translation>Nicht verbunden</translation>
    </message>
    <message>
      <source>last seen %1</source>
      <translation>zuletzt gesehen %1</translation>
    </message>
    <message>
      <source>Allow</source>
      <translation>Erlauben</translation>
    </message>
    <message>
      <source>Deny</source>
      <translation>Ablehnen</translation>
    </message>
    <message>
      <source>Disconnect</source>
      <translation>Trennen</translation>
    </message>
    <message>
      <source>Forget</source>
      <translation>Vergessen</translation>
    </message>
  </context>
  <context>
    <name>PreferencesDialog</name>
    <message>
      <source>Corvane Preferences</source>
      <translation>Corvane-Einstellungen</translation>
    </message>
    <message>
      <source>Desktop Name:</source>
      <translation>Name des Computers:</translation>
    </message>
    <message>
      <source>OK</source>
      <translation>OK</translation>
    </message>
    <message>
      <source>Cancel</source>
      <translation>Abbrechen</translation>
    </message>
  </context>
  <context>
    <name>StatusWindow</name>
    <message>
      <source>Corvane</source>
      <translation>Corvane</translation>
    </message>
    <message>
      <source>Desktop: %1</source>
      <translation>Computer: %1</translation>
    </message>
    <message>
      <source>Play from a browser: %1</source>
      <translation>Im Browser spielen: %1</translation>
    </message>
    <message>
      <source>Waiting: %1, code %2</source>
      <translation>Wartet: %1, Code %2</translation>
    </message>
    <message>
      <source>Player %1: %2</source>
      <translation>Spieler %1: %2</translation>
    </message>
    <message>
      <source>No phones connected.</source>
      <translation>Keine Handys verbunden.</translation>
    </message>
  </context>
  <context>
    <name>TrayMenu</name>
    <message>
      <source>P&amp;hones…</source>
      <translation>&amp;Handys…</translation>
    </message>
    <message>
      <source>Corvane Online</source>
      <translation>Corvane Online</translation>
    </message>
    <message>
      <source>Live Help!</source>
      <translation>Live-Hilfe!</translation>
    </message>
    <message>
      <source>&amp;Tutorial</source>
      <translation>&amp;Anleitung</translation>
    </message>
    <message>
      <source>&amp;About</source>
      <translation>Ü&amp;ber</translation>
    </message>
    <message>
      <source>&amp;Preferences</source>
      <translation>&amp;Einstellungen</translation>
    </message>
    <message>
      <source>Q&amp;uit</source>
      <translation>Beende&amp;n</translation>
    </message>
    <message>
      <source>%1 - Disconnect</source>
      <translation>%1 - Trennen</translation>
    </message>
  </context>
  <context>
    <name>TrayShell</name>
    <message>
      <source>Corvane: Not Connected</source>
      <translation>Corvane: Nicht verbunden</translation>
    </message>
    <message>
      <source>Disconnect</source>
      <translation>Trennen</translation>
    </message>
    <message>
      <source>Live Help</source>
      <translation>Live-Hilfe</translation>
    </message>
    <message>
      <source>Play from a browser: %1</source>
      <translation>Im Browser spielen: %1</translation>
    </message>
  </context>
  <context>
    <name>TutorialDialog</name>
    <message>
      <source>Corvane Tutorial</source>
      <translation>Corvane-Anleitung</translation>
    </message>
  </context>
</TS>