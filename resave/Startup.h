// The start-up sequence of the price re-save tool: the components that its
// entry creates through the application object before the message loop.
#pragma once

// Creates, in this order and each owned by the application object and
// stored in its global instance, the main form Form1, the copies dialog
// foQtdCopias, the print-type dialog foTipoImpr and the branch data module
// DMFilial. The first becomes the main form; the dialogs stay hidden and the
// module's tables closed, so nothing touches the database. When one fails,
// its instance stays null, the failure is shown in a message box and the
// application ends before its message loop (the rest are not created). At
// exit the application destroys them, the last created first.
void CreateStartupComponents();
