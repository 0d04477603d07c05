// The texts that the window shows on the road of an open, as the end-to-end tests of both
// views expect them.
#pragma once

#include <string>

namespace end_to_end {

inline const std::string SIGNING_IN = "Entrando na sua conta Kestrun...";
inline const std::string PREPARING = "Preparando atualização do servidor...";
inline const std::string DOWNLOADING = "Baixando atualização...";
inline const std::string CHECKING = "Conferindo e preparando os arquivos...";
inline const std::string INSTALLED = "Atualização instalada. Pronto para abrir.";
inline const std::string VERIFIED = "Arquivos verificados. Pronto para abrir.";
inline const std::string CORVANE_OPENED =
    "Corvane aberto. Você pode abrir outro bot ou escolher outro servidor.";
inline const std::string DUSKMOOR_OPENED =
    "Duskmoor aberto. Você pode abrir outro bot ou escolher outro servidor.";
inline const std::string FILES_CHANGED =
    "Os arquivos instalados foram alterados ou estão incompletos.";
inline const std::string SESSION_CLEARED =
    "Sessão local removida. Os bots abertos continuam funcionando.";

}  // namespace end_to_end
