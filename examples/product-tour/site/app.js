// The waitlist form thanks the visitor; everything else is static.
document.getElementById('join').addEventListener('click', () => {
  const email = document.getElementById('email').value.trim();
  const thanks = document.getElementById('thanks');
  thanks.textContent = email ? `Thanks, ${email} — you're on the list.` : "You're on the list — we'll be in touch.";
  thanks.hidden = false;
});
