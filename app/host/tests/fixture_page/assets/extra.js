window.extraRan = true;
